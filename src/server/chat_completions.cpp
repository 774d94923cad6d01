#include "server/chat_completions.hpp"

#include <chrono>

#include "http/headers.hpp"
#include "log/log.hpp"
#include "server/endpoints.hpp"
#include "server/request_body.hpp"
#include "server/streaming.hpp"
#include "server/upstream.hpp"
#include "types/intent.hpp"
#include "types/pipeline.hpp"

namespace gatrix::server {
namespace {

constexpr const char* LOG_TARGET = "gatrix::server";

std::uint64_t unix_seconds_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 has no Unix time to report; the epoch itself is the nearest.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Sends the request upstream and answers with its status and body, relabelled as JSON. Only
// the main road passes the upstream's request id on.
boost::asio::awaitable<std::expected<http::Response, Error>> forward(
    const AppState& state, const types::ChatCompletionRequest& request,
    std::optional<std::string> authorization, bool pass_request_id) {
    auto upstream = co_await post_to_upstream(state, request, std::move(authorization));
    if (!upstream) co_return std::unexpected(std::move(upstream.error()));

    std::optional<std::string> request_id;
    if (pass_request_id) {
        if (const http::Header* id = http::find_header(upstream->headers(), "x-request-id"))
            request_id = id->value;
    }
    const unsigned status = upstream->status();
    auto body = co_await upstream->read_all();
    if (!body)
        co_return std::unexpected(Error::upstream(std::string(READ_UPSTREAM_FAILED) + body.error().message));

    http::Response response = json_response(std::move(*body), status);
    if (request_id) response.headers.push_back({"x-gatrix-request-id", std::move(*request_id)});
    co_return response;
}

}  // namespace

boost::asio::awaitable<std::expected<http::Response, Error>> non_stream_chat_completions(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization) {
    types::ProcessRequest process_request{.messages = request.messages, .images = {}, .tools = request.tools};
    auto processed = co_await state->pipeline.process(std::move(process_request));

    if (!processed) {
        GATRIX_ERROR(LOG_TARGET, "Pipeline error: {}", processed.error().display());
        auto fallback = co_await forward(*state, request, std::move(authorization), false);
        co_return fallback;
    }

    types::PipelineResult& result = *processed;
    GATRIX_INFO(LOG_TARGET, "Intent: {}, Route: {}, Local: {}",
                types::intent_name(result.classification.intent), types::route_name(result.route),
                result.is_local);

    switch (result.route) {
        case types::Route::Cached: co_return json_response(cache_answer_body());
        case types::Route::LocalOnly:
            if (!result.local_commands.empty())
                GATRIX_INFO(LOG_TARGET, "Pre-executing {} local commands", result.local_commands.size());
            co_return json_response(local_answer_body(state->config.llm.model, unix_seconds_now()));
        case types::Route::LocalThenRemote:
        case types::Route::RemoteOnly: break;
    }
    request.messages = std::move(result.messages);
    auto forwarded = co_await forward(*state, request, std::move(authorization), true);
    co_return forwarded;
}

boost::asio::awaitable<http::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                                http::Request request) {
    auto decoded = decode_chat_request(request);
    if (!decoded) co_return std::move(decoded.error());
    std::string().swap(request.body);  // not needed any more; do not hold it across the upstream wait

    std::optional<std::string> authorization = capture_authorization(request.headers);
    state->requests_processed.fetch_add(1, std::memory_order_relaxed);
    const bool stream = decoded->stream.value_or(false);
    GATRIX_INFO(LOG_TARGET, "Chat completion request: model={}, messages={}, stream={}", decoded->model,
                decoded->messages.size(), stream);

    std::expected<http::Response, Error> answer;
    if (stream) {
        answer = co_await stream_chat_completions(state, std::move(*decoded), std::move(authorization));
    } else {
        answer = co_await non_stream_chat_completions(state, std::move(*decoded), std::move(authorization));
    }
    if (!answer) co_return error_response(answer.error());
    co_return std::move(*answer);
}

}  // namespace gatrix::server
