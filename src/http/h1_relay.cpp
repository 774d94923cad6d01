// Watching the HTTP/1.1 client while its answer is produced: a client that leaves is noticed
// while the handler runs or the source is still producing. Streamed bodies: each piece is
// written before the next is pulled.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>
#include <exception>

#include "http/h1_session.hpp"

namespace gatrix::http::detail {

namespace asio = boost::asio;

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";
constexpr std::size_t WATCH_READ_BYTES = 4096;

}  // namespace

asio::awaitable<std::optional<Response>> H1Session::handle(Request request) {
    // As for a streamed body: a client that leaves while its answer is being worked out cancels
    // that work (the local model's call, the upstream exchange) instead of leaving it to finish.
    auto executor = co_await asio::this_coro::executor;
    auto [order, handler_error, response, watch_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, call_handler(c_.context->handler, std::move(request)), asio::deferred),
            asio::co_spawn(executor, watch_client(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)watch_error;
    if (order[0] == 1 || handler_error) co_return std::nullopt;
    co_return std::move(response);
}

asio::awaitable<H1Session::Relay> H1Session::relay(BodySource& source, bool chunked) {
    // The source is raced against a read of the client socket: the first to finish cancels the
    // other. Both branches are awaited to their end, so `source` is idle when this returns.
    auto executor = co_await asio::this_coro::executor;
    auto [order, pump_error, end, watch_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, pump(source, chunked), asio::deferred),
            asio::co_spawn(executor, watch_client(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)watch_error;
    if (order[0] == 1) co_return Relay::ClientGone;
    if (pump_error) co_return Relay::SourceFailed;
    co_return end;
}

asio::awaitable<H1Session::Relay> H1Session::pump(BodySource& source, bool chunked) {
    std::array<char, 20> size_line;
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
            const bool sent = co_await write_all(LAST_CHUNK);
            co_return sent ? Relay::Complete : Relay::WriteFailed;
        }
        const std::string& data = **piece;
        if (data.empty()) continue;  // an empty chunk would end the body
        bool sent = false;
        if (chunked) {
            auto end =
                std::to_chars(size_line.data(), size_line.data() + size_line.size() - 2, data.size(), 16).ptr;
            *end++ = '\r';
            *end++ = '\n';
            const std::array<asio::const_buffer, 3> buffers{
                asio::buffer(size_line.data(), static_cast<std::size_t>(end - size_line.data())),
                asio::buffer(data), asio::buffer(CRLF)};
            c_.watchdog.arm(limits_.idle_timeout);
            auto [ec, n] =
                co_await asio::async_write(c_.socket, buffers, asio::as_tuple(asio::use_awaitable));
            c_.watchdog.disarm();
            sent = !ec;
        } else {
            sent = co_await write_all(data);
        }
        if (!sent) co_return Relay::WriteFailed;
    }
}

asio::awaitable<void> H1Session::watch_client() {
    // Bytes a client pipelines meanwhile are kept for the next request; past a bound the
    // client is simply not read any more (its leaving then shows at the next write).
    const std::size_t keep_at_most = limits_.max_header_bytes + WATCH_READ_BYTES;
    if (peer_done_) co_return;
    while (buffer_.size() < keep_at_most) {
        auto [ec, n] = co_await c_.socket.async_read_some(buffer_.prepare(WATCH_READ_BYTES),
                                                          asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;  // the answer is done
        if (ec) {
            peer_done_ = true;  // gone
            co_return;
        }
        buffer_.commit(n);
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    }
    asio::steady_timer forever(c_.socket.get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace gatrix::http::detail
