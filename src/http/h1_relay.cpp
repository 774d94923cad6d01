// Watching the HTTP/1.1 client while its answer is produced: a client that leaves is noticed
// while the handler runs or the source is still producing. Streamed bodies: each piece is
// written before the next is pulled; a piece at hand goes out with the head, and the last piece
// with the end of the body.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include <array>
#include <charconv>
#include <exception>
#include <span>
#include <utility>

#include "http/h1_session.hpp"

namespace gatrix::http::detail {

namespace asio = boost::asio;

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";
constexpr std::string_view CRLF_LAST_CHUNK = "\r\n0\r\n\r\n";
constexpr std::size_t WATCH_READ_BYTES = 4096;

}  // namespace

asio::awaitable<std::optional<Response>> H1Session::handle(Request request) {
    // As for a streamed body: a client that leaves while its answer is being worked out cancels
    // that work (the local model's call, the upstream exchange) instead of leaving it to finish.
    watch_client();
    Response response = co_await call_handler(c_.context->handler, std::move(request));
    // A streamed answer keeps the watch through its relay: re-arming it costs a system call.
    if (!response.stream || client_gone_) stop_watching();
    if (client_gone_) co_return std::nullopt;
    co_return response;
}

asio::awaitable<bool> H1Session::write_piece(std::string_view head, std::string_view data, bool chunked,
                                             bool last) {
    std::array<char, 20> size_line;
    std::array<asio::const_buffer, 4> buffers;
    std::size_t count = 0;
    if (!head.empty()) buffers[count++] = asio::buffer(head);
    if (!chunked) {
        if (!data.empty()) buffers[count++] = asio::buffer(data);
    } else if (!data.empty()) {
        auto end =
            std::to_chars(size_line.data(), size_line.data() + size_line.size() - 2, data.size(), 16).ptr;
        *end++ = '\r';
        *end++ = '\n';
        buffers[count++] = asio::buffer(size_line.data(), static_cast<std::size_t>(end - size_line.data()));
        buffers[count++] = asio::buffer(data);
        buffers[count++] = asio::buffer(last ? CRLF_LAST_CHUNK : CRLF);
    } else if (last) {
        buffers[count++] = asio::buffer(LAST_CHUNK);
    }
    // An answer usually fits in the socket's send buffer: written at once, it needs no trip through
    // the event loop (the socket does not block). Only what is left is written asynchronously.
    const std::span<const asio::const_buffer> all(buffers.data(), count);
    boost::system::error_code ec;
    const std::size_t written = c_.socket.write_some(all, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    if (written == asio::buffer_size(all)) co_return true;
    boost::beast::buffers_suffix rest(all);
    rest.consume(written);
    c_.watchdog.arm(limits_.idle_timeout);
    auto [write_ec, n] = co_await asio::async_write(c_.socket, rest, asio::as_tuple(asio::use_awaitable));
    c_.watchdog.disarm();
    co_return !write_ec;
}

asio::awaitable<H1Session::Relay> H1Session::relay(BodySource& source, bool chunked) {
    // A client that leaves cancels the source's wait; the source is idle when this returns.
    watch_client();
    const Relay end = co_await pump(source, chunked);
    stop_watching();
    if (client_gone_) co_return Relay::ClientGone;
    co_return end;
}

asio::awaitable<H1Session::Relay> H1Session::pump(BodySource& source, bool chunked) {
    for (;;) {
        std::expected<std::optional<std::string>, std::string> piece;
        try {
            auto next = co_await source.next();
            piece = std::move(next);
        } catch (const std::exception&) {
            co_return Relay::SourceFailed;
        }
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Relay::ClientGone;
        if (!piece) co_return Relay::SourceFailed;
        if (!*piece) {
            if (!chunked) co_return Relay::Complete;
            const bool sent = co_await write_piece({}, {}, chunked, true);
            co_return sent ? Relay::Complete : Relay::WriteFailed;
        }
        const std::string& data = **piece;
        if (data.empty()) continue;  // an empty chunk would end the body
        // A source that knows this was its last piece: the end of the body goes with it.
        const bool last = source.at_end();
        const bool sent = co_await write_piece({}, data, chunked, last);
        if (!sent) co_return Relay::WriteFailed;
        if (last) co_return Relay::Complete;
    }
}

void H1Session::watch_client() {
    if (watch_->active) return;  // kept from the handler's run
    if (peer_done_) {
        client_left();  // it had already ended its side: nothing to wait for
        return;
    }
    watch_->active = true;
    // Armed late (see WATCH_DELAY): an answer worked out meanwhile needs no watch, and arming
    // costs a read attempt on the socket.
    watch_->arm_after(WATCH_DELAY);
}

void H1Session::watch_due(Deadline& entry) {
    // The session is alive and its watch still active: both take the deadline off first.
    static_cast<Watch&>(entry).session->arm_watch();
}

void H1Session::stop_watching() {
    if (!watch_->active) return;
    watch_->cancel();
    watch_->active = false;
    ++watch_->generation;
    if (!std::exchange(watch_->armed, false)) return;
    boost::system::error_code ignored;
    c_.socket.cancel(ignored);  // the pending peek; nothing else runs on the socket meanwhile
}

void H1Session::arm_watch() {
    watch_->armed = true;
    // A one-byte peek, not a readiness wait: Asio re-registers the socket with epoll for every
    // wait, while a read queued on a socket just drained costs no system call at all.
    c_.socket.async_receive(
        asio::buffer(&watch_->peeked, 1), Socket::message_peek,
        [watch = watch_, generation = watch_->generation](const boost::system::error_code& ec, std::size_t) {
            if (watch->generation == generation) watch->armed = false;
            if (!watch->session || ec == asio::error::operation_aborted) return;
            // An end of stream seen here is reported by the reactor once: remember it even when
            // the answer is done meanwhile, or the next read would wait for it in vain.
            if (ec == asio::error::eof) watch->session->peer_done_ = true;
            if (!watch->active || watch->generation != generation) return;
            // Bytes (kept for the next request), the end of the stream or an error: the read
            // below tells which.
            watch->session->client_readable();
        });
}

void H1Session::client_readable() {
    // Bytes a client pipelines meanwhile are kept for the next request; past a bound the
    // client is simply not read any more (its leaving then shows at the next write).
    const std::size_t keep_at_most = limits_.max_header_bytes + WATCH_READ_BYTES;
    while (buffer_.size() < keep_at_most) {
        boost::system::error_code ec;
        const std::size_t n = c_.socket.read_some(buffer_.prepare(WATCH_READ_BYTES), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            arm_watch();
            return;
        }
        if (ec) {
            peer_done_ = true;
            client_left();
            return;
        }
        buffer_.commit(n);
    }
}

void H1Session::client_left() {
    client_gone_ = c_.stopped = true;
    c_.stop.emit(asio::cancellation_type::terminal);
}

}  // namespace gatrix::http::detail
