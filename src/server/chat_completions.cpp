#include "server/chat_completions.hpp"

#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <chrono>

#include "http/headers.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "server/endpoints.hpp"
#include "server/metrics_endpoint.hpp"
#include "server/request_body.hpp"
#include "server/streaming.hpp"
#include "server/upstream.hpp"
#include "types/intent.hpp"
#include "types/json_escape.hpp"
#include "types/json_span.hpp"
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

constexpr std::uint64_t WHOLE_ANSWER_LIMIT = 64 * 1024;

// The Content-Length of an answer, when it has exactly one well-formed one.
std::optional<std::uint64_t> announced_length(const http::Headers& headers) {
    const http::Header* length = http::find_header(headers, "content-length");
    if (length == nullptr || length->value.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = length->value.data() + length->value.size();
    const auto [stop, ec] = std::from_chars(length->value.data(), end, value);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

// Sends `body` upstream and answers with its status and its body relayed piece by piece: as an
// event stream when the client asked for one, else relabelled as JSON, where only the main road
// passes the upstream's request id on.
boost::asio::awaitable<std::expected<http::Response, Error>> forward(const AppState& state,
                                                                     const ChatRequest& request,
                                                                     std::string body, bool stream,
                                                                     bool pass_request_id) {
    auto upstream = co_await post_to_upstream(state, std::move(body), request.headers, request.authorization);
    if (!upstream) co_return std::unexpected(std::move(upstream.error()));
    if (stream) co_return event_stream_response(state, std::move(*upstream));

    http::Response response;
    response.status = upstream->status();
    response.headers.reserve(6);
    response.headers.push_back({"content-type", std::string(JSON_CONTENT_TYPE)});
    if (pass_request_id) {
        if (const http::Header* id = http::find_header(upstream->headers(), "x-request-id"))
            response.headers.push_back({"x-gatrix-request-id", id->value});
    }
    copy_response_headers(state, upstream->headers(), response.headers);
    // A small answer of announced length is read whole: one write to the client, and a body that
    // breaks off can still be answered 502. Anything larger, or of unknown length, is relayed
    // piece by piece, so no answer is ever held whole.
    if (const auto length = announced_length(upstream->headers()); length && *length <= WHOLE_ANSWER_LIMIT) {
        auto body = co_await upstream->read_all();
        if (!body)
            co_return std::unexpected(
                Error::upstream(std::string(READ_UPSTREAM_FAILED) + body.error().message));
        response.body = std::move(*body);
        co_return response;
    }
    response.stream = std::make_unique<UpstreamRelay>(std::move(*upstream));
    co_return response;
}

// Whether the request's stream_options ask for the usage chunk.
bool asks_for_usage(const ChatRequest& request) {
    const std::size_t at = request.layout.stream_options;
    if (at == types::RequestLayout::NONE) return false;
    const char* begin = request.body.data() + at;
    const auto options = types::decode_value(std::string_view(begin, types::json_value_end(begin) - begin));
    const auto* object = options ? std::get_if<types::JsonValue::Object>(&options->value) : nullptr;
    if (object == nullptr) return false;
    for (const auto& [key, value] : *object) {
        if (key == "include_usage") return value.value == types::JsonValue{true}.value;
    }
    return false;
}

// The client's request, with `model` replaced by the local model's name, answered by the local
// model: its status and body are relayed as an upstream answer is. Never carries the client's
// authorization. Fails with the cause when the local model cannot be reached, answers 5xx or
// times out before its head.
boost::asio::awaitable<std::expected<http::Response, std::string>> local_model_answer(
    const AppState& state, const ChatRequest& request, bool stream) {
    std::vector<types::ValueEdit> edits;
    if (request.layout.model != types::RequestLayout::NONE) {
        types::ValueEdit& edit = edits.emplace_back();
        edit.at = request.layout.model;
        types::append_json_string(edit.replacement, state.config.llm.model);
    }
    http::Headers headers = upstream_request_headers(state, {}, std::nullopt, "application/json");
    auto answer = co_await state.http_client.post(state.config.llm.endpoint, std::move(headers),
                                                  types::replace_values(request.body, edits));
    if (!answer) co_return std::unexpected(answer.error().message);
    if (answer->status() >= 500) co_return std::unexpected("status " + answer->status_text());
    if (stream) co_return event_stream_response(state, std::move(*answer));
    http::Response response;
    response.status = answer->status();
    response.headers.push_back({"content-type", std::string(JSON_CONTENT_TYPE)});
    response.stream = std::make_unique<UpstreamRelay>(std::move(*answer));
    co_return response;
}

// The client's JSON of the last user message's content, when that is a string.
std::string_view last_user_text_json(const ChatRequest& request) {
    const auto& messages = request.record.messages;
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (messages[i].role != types::MessageRole::User) continue;
        if (i >= request.layout.contents.size() || messages[i].content.text() == nullptr) return {};
        const std::size_t at = request.layout.contents[i];
        if (at == types::RequestLayout::NONE) return {};
        const char* begin = request.body.data() + at;
        return {begin, static_cast<std::size_t>(types::json_value_end(begin) - begin)};
    }
    return {};
}

}  // namespace

std::string upstream_body(const ChatRequest& request, const std::vector<types::ChatMessage>& messages,
                          const std::vector<std::size_t>& changed) {
    std::vector<types::ValueEdit> edits;
    edits.reserve(changed.size());
    for (std::size_t index : changed) {
        // A message without a content member has nothing to shorten, so it is never listed.
        if (index >= messages.size() || index >= request.layout.contents.size()) continue;
        const std::size_t at = request.layout.contents[index];
        if (at == types::RequestLayout::NONE) continue;
        types::ValueEdit& edit = edits.emplace_back();
        edit.at = at;
        types::encode_content(edit.replacement, messages[index].content);
    }
    if (edits.empty()) return request.body;
    return types::replace_values(request.body, edits);
}

boost::asio::awaitable<std::expected<http::Response, Error>> preprocessed_chat_completions(
    std::shared_ptr<const AppState> state, ChatRequest request, metrics::RequestScope* metered) {
    const bool stream = request.record.stream.value_or(false);
    const std::string_view user_text_json = last_user_text_json(request);
    types::ProcessRequest process_request{.messages = std::move(request.record.messages),
                                          .images = {},
                                          .tools = std::move(request.record.tools),
                                          .user_text_json = user_text_json};
    auto processed = co_await state->pipeline.process(std::move(process_request));

    if (!processed) {
        GATRIX_ERROR(LOG_TARGET, "Pipeline error: {}", log::field(processed.error().display()));
        std::string body = std::move(request.body);
        auto fallback = co_await forward(*state, request, std::move(body), stream, false);
        co_return fallback;
    }

    types::PipelineResult& result = *processed;
    GATRIX_INFO(LOG_TARGET, "Intent: {}, Route: {}, Local: {}",
                types::intent_name(result.classification.intent), types::route_name(result.route),
                result.is_local);
    if (metered) metered->routed(result.route, result.classification.intent);

    switch (result.route) {
        case types::Route::Cached: co_return json_response(cache_answer_body());
        case types::Route::LocalOnly: {
            if (!result.local_commands.empty())
                GATRIX_INFO(LOG_TARGET, "Pre-executing {} local commands", result.local_commands.size());
            if (state->config.routing.local_answers == "llm") {
                auto answered = co_await local_model_answer(*state, request, stream);
                if (answered && metered) metered->answered_locally();
                if (answered) co_return std::move(*answered);
                GATRIX_WARN(LOG_TARGET, "Local model could not answer: {}; forwarding to the upstream",
                            log::field(answered.error()));
                std::string body = std::move(request.body);
                auto forwarded = co_await forward(*state, request, std::move(body), stream, true);
                co_return forwarded;
            }
            if (metered) metered->answered_locally();
            if (stream) {
                http::Response response = event_stream_headers();
                response.body = local_answer_stream_body(state->config.llm.model, unix_seconds_now(),
                                                         asks_for_usage(request));
                co_return response;
            }
            co_return json_response(local_answer_body(state->config.llm.model, unix_seconds_now()));
        }
        case types::Route::LocalThenRemote:
        case types::Route::RemoteOnly: break;
    }
    std::string body = result.changed_messages.empty()
                           ? std::move(request.body)
                           : upstream_body(request, result.messages, result.changed_messages);
    auto forwarded = co_await forward(*state, request, std::move(body), stream, true);
    co_return forwarded;
}

boost::asio::awaitable<http::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                                http::Request request) {
    ChatRequest chat;
    auto decoded = decode_chat_request(request, &chat.layout);
    if (!decoded) co_return std::move(decoded.error());
    metrics::RequestScope metered(request.body.size(), decoded->stream.value_or(false));
    chat.record = std::move(*decoded);
    chat.body = std::move(request.body);
    chat.authorization = capture_authorization(request.headers);
    chat.headers = std::move(request.headers);

    state->requests_processed.fetch_add(1, std::memory_order_relaxed);
    const bool stream = chat.record.stream.value_or(false);
    GATRIX_INFO(LOG_TARGET, "Chat completion request: model={}, messages={}, stream={}",
                log::field(chat.record.model), chat.record.messages.size(), stream);

    std::expected<http::Response, Error> answer;
    if (stream && !state->config.server.preprocess_streams) {
        answer = co_await stream_chat_completions(state, std::move(chat));
    } else {
        answer = co_await preprocessed_chat_completions(state, std::move(chat), &metered);
    }
    if (!answer) {
        // A client that left cancelled the exchange itself: that is no upstream failure.
        if ((co_await boost::asio::this_coro::cancellation_state).cancelled() ==
            boost::asio::cancellation_type::none)
            GATRIX_WARN(LOG_TARGET, "Upstream request failed, answered {}: {}", answer.error().http_status(),
                        log::field(answer.error().display()));
        co_return error_response(answer.error());
    }
    co_return meter_stream(std::move(*answer), std::move(metered));
}

}  // namespace gatrix::server
