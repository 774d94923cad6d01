#include "server/exchange_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "http/cancellation.hpp"
#include "http/headers.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "server/endpoints.hpp"
#include "server/metrics_endpoint.hpp"
#include "server/request_body.hpp"
#include "server/streaming.hpp"
#include "server/upstream.hpp"
#include "server/upstream_usage.hpp"
#include "types/intent.hpp"
#include "types/json.hpp"
#include "types/json_escape.hpp"
#include "types/json_span.hpp"

namespace gatrix::server {
namespace {

constexpr const char* LOG_TARGET = "gatrix::server";
// Answers of announced length up to this size are read whole before the client gets its head.
constexpr std::uint64_t WHOLE_ANSWER_LIMIT = 64 * 1024;
// How log lines name the local model when its answer breaks off.
constexpr std::string_view LOCAL_MODEL_PEER = "Local model";
// A local model's answer read to write it in another protocol's shape.
constexpr std::size_t LOCAL_MODEL_ANSWER_LIMIT = 4 * 1024 * 1024;

std::uint64_t unix_seconds_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 has no Unix time to report; the epoch itself is the nearest.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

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

// One request on its road: what every step below needs.
struct Road {
    const AppState& state;
    const ProtocolAdapter& adapter;
    const http::Headers& client_headers;
    Exchange& exchange;
    std::string& body;        // the client's bytes
    std::string_view target;  // the client's path and query
};

// The upstream's headers that come back: the configured ones, and those the protocol returns always.
void copy_back_headers(const Road& road, const http::Headers& upstream, http::Headers& out) {
    copy_response_headers(road.state, upstream, out);
    for (const http::Header& header : upstream) {
        if (!road.adapter.returns_header(header.name) || http::find_header(out, header.name) != nullptr)
            continue;
        out.push_back(header);
    }
}

http::Response stream_answer(const Road& road, http::ClientResponse upstream) {
    http::Response response = event_stream_headers();
    response.status = upstream.status();
    copy_back_headers(road, upstream.headers(), response.headers);
    response.stream = std::make_unique<UpstreamRelay>(
        std::move(upstream), UsageTap::for_protocol(road.adapter.name(), UsageTap::Framing::EventStream));
    return response;
}

// Sends `body` to the protocol's upstream endpoint with the pass-through headers and the
// protocol's credentials, and waits for the head.
boost::asio::awaitable<std::expected<http::ClientResponse, Error>> post_upstream(const Road& road,
                                                                                 std::string body) {
    http::Headers headers =
        upstream_request_headers(road.state, road.client_headers, std::nullopt, JSON_CONTENT_TYPE);
    road.adapter.credential_headers(road.client_headers, headers);
    metrics::UpstreamCall metered(body.size());
    const std::string& endpoint = road.adapter.upstream_endpoint(road.state);
    const std::string_view query = road.adapter.upstream_query(road.target);
    const std::string with_query = query.empty() ? std::string() : endpoint + std::string(query);
    auto response = co_await road.state.http_client.post(query.empty() ? endpoint : with_query,
                                                         std::move(headers), std::move(body));
    if (!response)
        co_return std::unexpected(
            Error::upstream(std::string(CALL_UPSTREAM_FAILED) + response.error().message));
    metered.answered(response->status());
    co_return std::move(*response);
}

// Sends `body` upstream and answers with its status and its body relayed piece by piece: as an
// event stream when the client asked for one, else relabelled as JSON, where only the main road
// passes the upstream's request id on.
boost::asio::awaitable<std::expected<http::Response, Error>> forward(const Road& road, std::string body,
                                                                     bool pass_request_id) {
    auto upstream = co_await post_upstream(road, std::move(body));
    if (!upstream) co_return std::unexpected(std::move(upstream.error()));
    if (road.exchange.stream) co_return stream_answer(road, std::move(*upstream));

    http::Response response;
    response.status = upstream->status();
    response.headers.reserve(6);
    response.headers.push_back({"content-type", std::string(JSON_CONTENT_TYPE)});
    if (pass_request_id) {
        if (const http::Header* id = http::find_header(upstream->headers(), "x-request-id"))
            response.headers.push_back({"x-gatrix-request-id", id->value});
    }
    copy_back_headers(road, upstream->headers(), response.headers);
    // A small answer of announced length is read whole: one write to the client, and a body that
    // breaks off can still be answered 502. Anything larger, or of unknown length, is relayed
    // piece by piece, so no answer is ever held whole.
    if (const auto length = announced_length(upstream->headers()); length && *length <= WHOLE_ANSWER_LIMIT) {
        auto whole = co_await upstream->read_all();
        if (!whole)
            co_return std::unexpected(
                Error::upstream(std::string(READ_UPSTREAM_FAILED) + whole.error().message));
        response.body = std::move(*whole);
        count_answer_usage(road.adapter.name(), response.status, response.body);
        co_return response;
    }
    response.stream = std::make_unique<UpstreamRelay>(
        std::move(*upstream), UsageTap::for_protocol(road.adapter.name(), UsageTap::Framing::Json));
    co_return response;
}

// The text of a local model's chat-completion answer, or why there is none.
std::expected<std::string, std::string> answer_text(std::string_view json) {
    auto decoded = types::decode_response(json);
    if (!decoded)
        return std::unexpected("an answer that is no chat completion: " + decoded.error().display());
    if (decoded->choices.empty()) return std::unexpected(std::string("an answer without choices"));
    return decoded->choices.front().message.content.text_content();
}

using HeadResult = std::optional<std::expected<http::ClientResponse, HttpError>>;

boost::asio::awaitable<HeadResult> post_for_head(const http::Client& client, std::string url,
                                                 http::Headers headers, std::string body) {
    auto answer = co_await client.post(url, std::move(headers), std::move(body));
    co_return HeadResult(std::move(answer));
}

// POSTs to the local model: its head must come within `llm.timeout-secs` (a model that is up
// answers at once, a stuck one must not hold the client for the upstream's time-out); its body
// then within the client's total time-out, `upstream-timeout-secs`.
boost::asio::awaitable<std::expected<http::ClientResponse, HttpError>> post_to_local_model(
    const AppState& state, std::string body) {
    namespace asio = boost::asio;
    http::Headers headers = upstream_request_headers(state, {}, std::nullopt, JSON_CONTENT_TYPE);
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, http::timeout_from_secs(state.config.llm.timeout_secs));
    auto [order, thrown, answer, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor,
                           post_for_head(state.http_client, state.config.llm.endpoint, std::move(headers),
                                         std::move(body)),
                           asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 1)
        co_return std::unexpected(HttpError{
            fmt::format("no answer head within llm.timeout-secs ({}s)", state.config.llm.timeout_secs),
            true});
    if (thrown || !answer) co_return std::unexpected(HttpError{"the request failed unexpectedly", false});
    co_return std::move(*answer);
}

// The local model's answer to the request (`routing.local-answers: llm`). Chat completions get the
// model's answer relayed as it is; other protocols get its text in their own shape. Never carries
// the client's headers. Fails with the cause when the local model cannot be reached, answers 5xx,
// times out, or (when its answer is read) answers something that is no chat completion.
boost::asio::awaitable<std::expected<http::Response, std::string>> local_model_answer(const Road& road) {
    const AppState& state = road.state;
    std::string request_body =
        road.adapter.local_model_request(road.exchange, road.body, state.config.llm.model);
    auto answer = co_await post_to_local_model(state, std::move(request_body));
    if (!answer) co_return std::unexpected(answer.error().message);
    if (answer->status() >= 500) co_return std::unexpected("status " + answer->status_text());
    const http::Header* type = http::find_header(answer->headers(), "content-type");
    const std::string_view content_type =
        type != nullptr ? std::string_view(type->value) : std::string_view();
    // A whole answer is read as JSON; a relayed stream is the model's event stream.
    const bool read_whole = !road.exchange.stream || !road.adapter.relays_local_model();
    if (read_whole && !is_json_content_type(content_type))
        co_return std::unexpected(fmt::format("an answer of content type \"{}\", not JSON", content_type));
    if (road.adapter.relays_local_model()) {
        http::Response response = road.exchange.stream ? event_stream_headers() : http::Response{};
        response.status = answer->status();
        if (!road.exchange.stream)
            response.headers.push_back({"content-type", std::string(JSON_CONTENT_TYPE)});
        response.stream = std::make_unique<UpstreamRelay>(std::move(*answer), std::nullopt, LOCAL_MODEL_PEER);
        co_return response;
    }
    if (answer->status() < 200 || answer->status() >= 300)
        co_return std::unexpected("status " + answer->status_text());
    auto whole = co_await answer->read_text(LOCAL_MODEL_ANSWER_LIMIT);
    if (!whole) co_return std::unexpected(whole.error().message);
    auto text = answer_text(*whole);
    if (!text) co_return std::unexpected(std::move(text.error()));
    const std::uint64_t now = unix_seconds_now();
    if (road.exchange.stream) {
        http::Response response = event_stream_headers();
        response.body =
            road.adapter.local_answer_stream(*text, state.config.llm.model, now, road.exchange, road.body);
        co_return response;
    }
    co_return json_response(
        road.adapter.local_answer(*text, state.config.llm.model, now, road.exchange, road.body));
}

// Runs the pipeline and answers by its route.
boost::asio::awaitable<std::expected<http::Response, Error>> preprocessed(const Road& road,
                                                                          metrics::RequestScope& metered) {
    const AppState& state = road.state;
    types::ProcessRequest process_request = std::move(road.exchange.request);
    auto processed = co_await state.pipeline.process(std::move(process_request));

    if (!processed) {
        GATRIX_ERROR(LOG_TARGET, "Pipeline error: {}", log::field(processed.error().display()));
        auto fallback = co_await forward(road, std::move(road.body), false);
        co_return fallback;
    }

    types::PipelineResult& result = *processed;
    GATRIX_INFO(LOG_TARGET, "Intent: {}, Route: {}, Local: {}",
                types::intent_name(result.classification.intent), types::route_name(result.route),
                result.is_local);
    metered.routed(result.route, result.classification.intent);

    switch (result.route) {
        case types::Route::Cached: co_return json_response(cache_answer_body());
        case types::Route::LocalOnly: {
            if (!result.local_commands.empty())
                GATRIX_INFO(LOG_TARGET, "Pre-executing {} local commands", result.local_commands.size());
            // The local answer is written from the request as the client sent it.
            road.exchange.request.messages = std::move(result.messages);
            if (state.config.routing.local_answers == "llm") {
                auto answered = co_await local_model_answer(road);
                if (answered) {
                    metered.answered_locally();
                    co_return std::move(*answered);
                }
                GATRIX_WARN(LOG_TARGET, "Local model could not answer: {}; forwarding to the upstream",
                            log::field(answered.error()));
                auto forwarded = co_await forward(road, std::move(road.body), true);
                co_return forwarded;
            }
            metered.answered_locally();
            const std::uint64_t now = unix_seconds_now();
            if (road.exchange.stream) {
                http::Response response = event_stream_headers();
                response.body = road.adapter.local_answer_stream(LOCAL_ANSWER_CONTENT, state.config.llm.model,
                                                                 now, road.exchange, road.body);
                co_return response;
            }
            co_return json_response(road.adapter.local_answer(LOCAL_ANSWER_CONTENT, state.config.llm.model,
                                                              now, road.exchange, road.body));
        }
        case types::Route::LocalThenRemote:
        case types::Route::RemoteOnly: break;
    }
    std::string body =
        result.edits.empty() ? std::move(road.body) : spliced_body(road.body, road.exchange, result.edits);
    auto forwarded = co_await forward(road, std::move(body), true);
    co_return forwarded;
}

// A stream when streams are not pre-processed: the client's bytes go upstream unchanged.
boost::asio::awaitable<std::expected<http::Response, Error>> relayed_stream(const Road& road) {
    auto upstream = co_await post_upstream(road, std::move(road.body));
    if (!upstream) co_return std::unexpected(std::move(upstream.error()));
    co_return stream_answer(road, std::move(*upstream));
}

}  // namespace

std::string spliced_body(std::string_view body, const Exchange& exchange,
                         const std::vector<types::TextEdit>& edits) {
    std::vector<types::ValueEdit> values;
    values.reserve(edits.size());
    for (const types::TextEdit& edit : edits) {
        if (edit.message >= exchange.text_at.size() || edit.piece >= exchange.text_at[edit.message].size())
            continue;
        const std::size_t at = exchange.text_at[edit.message][edit.piece];
        if (at == NO_OFFSET) continue;
        types::ValueEdit& value = values.emplace_back();
        value.at = at;
        types::append_json_string(value.replacement, edit.text);
    }
    // Adapters list texts in body order, but an edit list from elsewhere need not be.
    std::ranges::sort(values, {}, &types::ValueEdit::at);
    return types::replace_values(body, values);
}

boost::asio::awaitable<http::Response> handle_exchange(std::shared_ptr<const AppState> state,
                                                       const ProtocolAdapter& adapter,
                                                       http::Request request) {
    auto decoded = adapter.decode(request);
    if (!decoded) co_return std::move(decoded.error());
    Exchange exchange = std::move(*decoded);
    metrics::RequestScope metered(request.body.size(), exchange.stream,
                                  protocol_named(adapter.name()).value_or(metrics::ClientProtocol::Chat));
    state->requests_processed.fetch_add(1, std::memory_order_relaxed);
    GATRIX_INFO(LOG_TARGET, "{} request: model={}, messages={}, stream={}", adapter.request_label(),
                log::field(exchange.model), exchange.request.messages.size(), exchange.stream);

    const Road road{*state, adapter, request.headers, exchange, request.body, request.target};
    std::expected<http::Response, Error> answer;
    if (exchange.stream && !state->config.server.preprocess_streams) {
        answer = co_await relayed_stream(road);
    } else {
        answer = co_await preprocessed(road, metered);
    }
    if (!answer) {
        // A client that left cancelled the exchange itself: that is no upstream failure.
        if (!http::cancelled(co_await boost::asio::this_coro::cancellation_state))
            GATRIX_WARN(LOG_TARGET, "Upstream request failed, answered {}: {}", answer.error().http_status(),
                        log::field(answer.error().display()));
        co_return adapter.error_response(answer.error());
    }
    co_return meter_stream(std::move(*answer), std::move(metered));
}

}  // namespace gatrix::server
