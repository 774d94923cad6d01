#include "http/h2_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

#include "log/log.hpp"

namespace gatrix::http::detail {

namespace asio = boost::asio;

namespace {

// Per-stream and per-connection receive windows. nghttp2 returns window as the handler's
// request is assembled in memory, so these bound what a client may send ahead, not what is kept.
constexpr int32_t STREAM_WINDOW = 256 * 1024;
constexpr int32_t CONNECTION_WINDOW = 1024 * 1024;
// Frames are gathered up to this size before one write.
constexpr std::size_t WRITE_BATCH = 64 * 1024;
// What one read takes from the socket at most.
constexpr std::size_t READ_BYTES = 16 * 1024;

// The parallel group cancels the branch still running once the other has ended; that branch
// may then throw operation_aborted at its next co_await. Only any other exception is a failure.
void rethrow_failure(const std::exception_ptr& error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
    }
}

// nghttp2's own concurrency limit: room for a client that overshoots the advertised one within
// a read, before its excess streams are refused.
uint32_t internal_stream_limit(unsigned advertised) {
    constexpr uint32_t MAX = (1u << 31) - 1;
    const uint64_t room = std::max<uint64_t>(2ull * advertised, advertised + 256ull);
    return static_cast<uint32_t>(std::min<uint64_t>(room, MAX));
}

const nghttp2_option* session_options() {
    static const nghttp2_option* options = [] {
        nghttp2_option* o = nullptr;
        nghttp2_option_new(&o);
        // Closed streams are kept only for priority bookkeeping that is not used here.
        nghttp2_option_set_no_closed_streams(o, 1);
        return o;
    }();
    return options;
}

}  // namespace

asio::awaitable<void> serve_http2(Connection& connection, std::string already_read) {
    auto session = std::make_shared<H2Session>(connection);
    co_await session->run(std::move(already_read));
}

H2Session::H2Session(Connection& connection)
    : connection_(&connection),
      context_(connection.context),
      executor_(connection.socket.get_executor()),
      idle_since_(DeadlineClock::now()),
      wake_(executor_, DeadlineClock::time_point::max()),
      stream_check_(executor_, *this) {}

H2Session::~H2Session() {
    if (session_) nghttp2_session_del(session_);
}

bool H2Session::start() {
    if (nghttp2_session_server_new2(&session_, H2Callbacks::table(), this, session_options()) != 0) {
        session_ = nullptr;
        return false;
    }
    const auto& limits = context_->limits;
    // nghttp2 answers a stream beyond its acknowledged limit with a GOAWAY that kills every
    // stream in flight. It is given a larger limit, the client is told the real one (see
    // advertise_stream_limit), and streams beyond that are refused one by one here.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, internal_stream_limit(limits.max_concurrent_streams)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, STREAM_WINDOW},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(limits.max_header_bytes)},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0)
        return false;
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, CONNECTION_WINDOW);
    connection_->watchdog.arm_until(idle_since_ + limits.idle_timeout);
    const auto shortest = std::min(limits.idle_timeout, limits.body_stall_timeout);
    stream_check_.period = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(10),
                                                                 std::chrono::seconds(1));
    stream_check_.arm_after(stream_check_.period);
    return true;
}

asio::awaitable<void> H2Session::run(std::string already_read) {
    if (!start()) co_return;
    connection_->link.on_drain = std::make_unique<std::function<void()>>([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->go_away();
    });
    auto [order, read_error, write_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor_, read_loop(std::move(already_read)), asio::deferred),
            asio::co_spawn(executor_, write_loop(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    close_all();
    rethrow_failure(read_error);
    rethrow_failure(write_error);
}

bool H2Session::feed(const uint8_t* data, std::size_t size) {
    const ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
    if (rv < 0) {
        if (rv == NGHTTP2_ERR_FLOODED)
            warn_ended(nghttp2_strerror(static_cast<int>(rv)));
        else
            GATRIX_DEBUG(LOG_TARGET, "HTTP/2 connection dropped: {}", nghttp2_strerror(static_cast<int>(rv)));
        return false;
    }
    if (violation_) {
        warn_ended("PROTOCOL_ERROR (HEADERS on a stream id already passed)");
        ready_.clear();
        nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    } else if (calm_down_) {
        warn_ended("ENHANCE_YOUR_CALM (streams reset too fast)");
        // The client resets streams faster than anyone legitimate would: nothing it asked for
        // in this batch is started, and the connection ends once GOAWAY is out.
        ready_.clear();
        nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    } else {
        dispatch_ready();
    }
    refuse_excess_streams();
    kick_writer();
    return true;
}

asio::awaitable<void> H2Session::read_loop(std::string already_read) {
    const bool fed = feed(reinterpret_cast<const uint8_t*>(already_read.data()), already_read.size());
    std::string().swap(already_read);  // the frame lives as long as the connection
    if (!fed) co_return;
    if (context_->tracker->draining()) go_away();  // accepted just before the server began to end
    boost::system::error_code ignored;
    connection_->socket.non_blocking(true, ignored);  // the reads below must not wait
    for (;;) {
        if (!nghttp2_session_want_read(session_)) {
            // Nothing more is accepted; the writer ends the connection once its frames are out.
            asio::steady_timer forever(executor_, DeadlineClock::time_point::max());
            co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        // Read into a buffer of the thread's and fed before anything else runs on it: a
        // connection keeps no read buffer of its own while it waits, which most of them do.
        static thread_local std::array<uint8_t, READ_BYTES> in;
        boost::system::error_code ec;
        const std::size_t n = connection_->socket.read_some(asio::buffer(in), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            // Only after a read that found nothing, so no readiness can have been reported unseen.
            auto [wait_ec] = co_await connection_->socket.async_wait(asio::socket_base::wait_read,
                                                                     asio::as_tuple(asio::use_awaitable));
            if (wait_ec) co_return;
            continue;
        }
        if (ec) co_return;
        if (!feed(in.data(), n)) co_return;
        // A client still sending a request gets another idle time-out for each read.
        if (unfinished_requests_ > 0) connection_->watchdog.arm(context_->limits.idle_timeout);
    }
}

asio::awaitable<void> H2Session::write_loop() {
    const auto idle_timeout = context_->limits.idle_timeout;
    for (;;) {
        out_.clear();
        while (out_.size() < WRITE_BATCH) {
            const uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) co_return;
            if (n == 0) break;
            out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (!limit_advertised_) advertise_stream_limit();
        const bool resets = !finished_early_.empty();
        reset_finished_early();
        if (out_.empty()) {
            if (resets) continue;
            if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
            // An idle connection keeps no room for frames it is not sending.
            if (streams_.empty()) std::string().swap(out_);
            writer_waiting_ = true;
            wake_.expires_at(DeadlineClock::time_point::max());
            co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
            writer_waiting_ = false;
            if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
            continue;
        }
        // Without open streams the idle deadline already bounds the write; with them, a client
        // that stops reading must not hold the connection forever.
        const bool guard = !streams_.empty();
        if (guard) connection_->watchdog.arm(idle_timeout);
        auto [ec, n] = co_await asio::async_write(connection_->socket, asio::buffer(out_),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        if (guard) arm_watchdog();
    }
}

void H2Session::advertise_stream_limit() {
    // The server's first frame is its SETTINGS; its MAX_CONCURRENT_STREAMS entry (6 bytes: a
    // 16-bit id and a 32-bit value) gets the advertised value.
    constexpr std::size_t FRAME_HEAD = 9;
    constexpr uint8_t SETTINGS = 0x4;
    constexpr std::size_t ENTRY = 6;
    auto byte = [this](std::size_t at) { return static_cast<uint8_t>(out_[at]); };
    for (std::size_t at = 0; at + FRAME_HEAD <= out_.size();) {
        const std::size_t length =
            std::size_t{byte(at)} << 16 | std::size_t{byte(at + 1)} << 8 | byte(at + 2);
        if (byte(at + 3) == SETTINGS && !(byte(at + 4) & NGHTTP2_FLAG_ACK)) {
            const std::size_t end = std::min(out_.size(), at + FRAME_HEAD + length);
            for (std::size_t e = at + FRAME_HEAD; e + ENTRY <= end; e += ENTRY) {
                if ((byte(e) << 8 | byte(e + 1)) != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
                const uint32_t value = context_->limits.max_concurrent_streams;
                out_[e + 2] = static_cast<char>(value >> 24);
                out_[e + 3] = static_cast<char>(value >> 16);
                out_[e + 4] = static_cast<char>(value >> 8);
                out_[e + 5] = static_cast<char>(value);
            }
            limit_advertised_ = true;
            return;
        }
        at += FRAME_HEAD + length;
    }
}

void H2Session::warn_ended(std::string_view cause) {
    if (warned_) return;
    warned_ = true;
    GATRIX_WARN(LOG_TARGET, "HTTP/2 connection from client {} ended: {}",
                connection_ ? peer_text(connection_->socket) : std::string("?"), cause);
}

void H2Session::go_away() {
    if (!session_ || going_away_) return;
    going_away_ = true;
    // Streams up to the last one taken are still answered; the connection ends after them.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    kick_writer();
}

void H2Session::kick_writer() {
    // Wakes the writer through the executor, so whatever else is submitted meanwhile goes out
    // in the same write.
    if (writer_waiting_) wake_.cancel();
}

void H2Session::close_all() {
    connection_ = nullptr;
    stream_check_.cancel();
    for (auto& [id, stream] : streams_) {
        stream->closed = true;
        stream->in_flight.reset();
        if (stream->running) stream->cancel->emit(asio::cancellation_type::terminal);
    }
    streams_.clear();
    ready_.clear();
    if (session_) {
        nghttp2_session_del(session_);
        session_ = nullptr;
    }
}

}  // namespace gatrix::http::detail
