#include "server/streaming.hpp"

#include "server/chat_completions.hpp"
#include "server/upstream.hpp"

namespace gatrix::server {

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> UpstreamRelay::next() {
    for (;;) {
        auto chunk = co_await upstream_.next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error().message));
        // An empty piece carries nothing, and on a chunked connection it would read as the end.
        if (*chunk && (*chunk)->empty()) continue;
        co_return std::move(*chunk);
    }
}

http::Response event_stream_headers() {
    http::Response response;
    response.headers = {
        {"content-type", std::string(EVENT_STREAM_CONTENT_TYPE)},
        {"cache-control", "no-cache"},
        {"x-accel-buffering", "no"},
    };
    return response;
}

http::Response event_stream_response(const AppState& state, http::ClientResponse upstream) {
    http::Response response = event_stream_headers();
    response.status = upstream.status();
    copy_response_headers(state, upstream.headers(), response.headers);
    response.stream = std::make_unique<UpstreamRelay>(std::move(upstream));
    return response;
}

boost::asio::awaitable<std::expected<http::Response, Error>> stream_chat_completions(
    std::shared_ptr<const AppState> state, ChatRequest request) {
    auto upstream =
        co_await post_to_upstream(*state, std::move(request.body), request.headers, request.authorization);
    if (!upstream) co_return std::unexpected(std::move(upstream.error()));
    co_return event_stream_response(*state, std::move(*upstream));
}

}  // namespace gatrix::server
