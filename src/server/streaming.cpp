#include "server/streaming.hpp"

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

boost::asio::awaitable<std::expected<http::Response, Error>> stream_chat_completions(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization) {
    auto upstream = co_await post_to_upstream(*state, request, std::move(authorization));
    if (!upstream) co_return std::unexpected(std::move(upstream.error()));

    http::Response response;
    response.status = upstream->status();
    response.headers = {
        {"content-type", std::string(EVENT_STREAM_CONTENT_TYPE)},
        {"cache-control", "no-cache"},
        {"x-accel-buffering", "no"},
    };
    response.stream = std::make_unique<UpstreamRelay>(std::move(*upstream));
    co_return response;
}

}  // namespace gatrix::server
