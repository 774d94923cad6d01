#include "server/streaming.hpp"

#include <boost/asio/this_coro.hpp>

#include "http/cancellation.hpp"
#include "log/log.hpp"
#include "server/upstream.hpp"

namespace gatrix::server {

namespace {

constexpr const char* LOG_TARGET = "gatrix::server";

}  // namespace

UpstreamRelay::UpstreamRelay(http::ClientResponse upstream, std::optional<UsageTap> tap,
                             std::string_view peer)
    : upstream_(std::move(upstream)), peer_(peer) {
    if (tap && upstream_.status() >= 200 && upstream_.status() <= 299) tap_.emplace(std::move(*tap));
}

void UpstreamRelay::watch(const std::optional<std::string>& piece) {
    if (!tap_) return;
    if (piece) tap_->feed(*piece);
    // The connection stops asking once the body has ended, so its last piece may be the last call.
    if (!piece || upstream_.body_ended()) tap_->finish();
}

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> UpstreamRelay::next() {
    for (;;) {
        auto chunk = co_await upstream_.next_chunk();
        if (!chunk) {
            // A client that leaves cancels the read; only a failure of the upstream is worth a WARN.
            if (http::cancelled(co_await boost::asio::this_coro::cancellation_state)) {
                GATRIX_DEBUG(LOG_TARGET, "Relay ended: the client left after {} bytes", relayed_);
            } else {
                GATRIX_WARN(LOG_TARGET, "{} answer broken after {} bytes: {}", peer_, relayed_,
                            log::field(chunk.error().message));
            }
            co_return std::unexpected(std::move(chunk.error().message));
        }
        // An empty piece carries nothing, and on a chunked connection it would read as the end.
        if (*chunk && (*chunk)->empty()) continue;
        if (*chunk) relayed_ += (*chunk)->size();
        watch(*chunk);
        co_return std::move(*chunk);
    }
}

std::optional<std::string> UpstreamRelay::take_ready() {
    auto piece = upstream_.take_buffered();
    if (piece) relayed_ += piece->size();
    if (piece) watch(piece);
    return piece;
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

}  // namespace gatrix::server
