#include "http/server_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <exception>

#include "http/read_hint.hpp"
#include "log/log.hpp"

namespace gatrix::http::detail {

namespace asio = boost::asio;

namespace {

constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t FIRST_READ_BYTES = READ_BUFFER_BYTES;

enum class Protocol { Http1, Http2 };

struct IgnoringObserver final : ConnectionObserver {};
IgnoringObserver ignoring_observer;
// Read on every accept: an atomic load costs what a plain one does, and a late installation
// is seen by the next connection.
constinit std::atomic<ConnectionObserver*> installed_observer{&ignoring_observer};

// Tells the installed observer of a connection's opening for its lifetime, and its end to the
// same observer.
class ObservedOpen {
public:
    ObservedOpen() noexcept : observer_(installed_observer.load(std::memory_order_acquire)) {
        observer_->connection_opened();
    }
    ObservedOpen(const ObservedOpen&) = delete;
    ObservedOpen& operator=(const ObservedOpen&) = delete;
    ~ObservedOpen() { observer_->connection_closed(); }

private:
    ConnectionObserver* observer_;
};

// For the waits an idle connection keeps pending (its read, its readiness wait): their
// operations take slots of their own size. Asio's per-thread recycling would hand them a larger
// block left over from a request's work, held then for as long as the connection idles.
template <typename Handler>
auto exactly_allocated(Handler&& handler) {
    return asio::bind_allocator(SlotAllocator<void>(), std::forward<Handler>(handler));
}

// Reads until the bytes leave the HTTP/2 client preface or complete it. Returns false when the
// peer went away (or the head time-out closed the socket) first.
asio::awaitable<bool> detect(Connection& c, ReadBuffer& read, Protocol& protocol) {
    for (;;) {
        auto [ec, n] = co_await c.socket.async_read_some(read.prepare(FIRST_READ_BYTES - read.size()),
                                                         asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        read.commit(n);
        const auto* have = static_cast<const char*>(read.data().data());
        const std::size_t compared = std::min(read.size(), HTTP2_PREFACE.size());
        if (std::memcmp(have, HTTP2_PREFACE.data(), compared) != 0) {
            protocol = Protocol::Http1;
            co_return true;
        }
        if (compared == HTTP2_PREFACE.size()) {
            protocol = Protocol::Http2;
            co_return true;
        }
    }
}

// True when the connection is HTTP/1.1 and waits idle (see serve_http1).
asio::awaitable<bool> serve_detected(Connection& c) {
    // An HTTP/1.1 connection goes on reading into this buffer.
    ReadBuffer read;
    Protocol protocol = Protocol::Http1;
    const bool got = co_await detect(c, read, protocol);
    if (!got) co_return false;
    if (protocol == Protocol::Http2) {
        std::string already_read(static_cast<const char*>(read.data().data()), read.size());
        read = ReadBuffer();
        co_await serve_http2(c, std::move(already_read));
        co_return false;
    }
    co_return co_await serve_http1(c, std::move(read));
}

// What a connection owns from accept to close. Its end (the last handle dropped: no coroutine
// runs and no read is pending) closes the socket and tells the listener.
struct LiveConnection {
    LiveConnection(const asio::any_io_executor& executor, Socket socket,
                   std::shared_ptr<const ServerContext> context, std::function<void()> end)
        : c{std::move(socket), Watchdog(executor), std::move(context), {}, {}, false, nullptr},
          on_end(end ? std::make_unique<std::function<void()>>(std::move(end)) : nullptr) {}
    ~LiveConnection() {
        c.watchdog.stop();
        boost::system::error_code ignored;
        c.socket.close(ignored);
        c.context->tracker->remove(c.link);
        if (on_end) (*on_end)();
    }
    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;

    Connection c;
    ObservedOpen open;
    std::unique_ptr<std::function<void()>> on_end;  // rarely given: no room taken when not
};

void run_protocol(std::shared_ptr<LiveConnection> live, bool detected);

void settle(std::shared_ptr<LiveConnection> live, DeadlineClock::time_point idle_until);
void park(std::shared_ptr<LiveConnection> live);

// Bytes came to an idle HTTP/1.1 connection: what can be answered at once is, without a
// coroutine; the rest runs the protocol's coroutine.
void resume(std::shared_ptr<LiveConnection> live) {
    switch (http1_answer_at_hand(live->c)) {
        case AtHand::Idle: park(std::move(live)); return;
        case AtHand::Ended: return;  // the last handle goes: the socket closes
        case AtHand::Run: run_protocol(std::move(live), true); return;
    }
}

// An idle HTTP/1.1 connection: a read waits for the next request, nothing else is held. The
// watchdog's idle time-out (or a shutdown) closes the socket, which ends the read and with it
// the connection. A connection still idle after `settle_after` settles (below).
void park(std::shared_ptr<LiveConnection> live) {
    Connection& c = live->c;
    const auto idle_until = c.watchdog.deadline();
    const auto settle_at = DeadlineClock::now() + c.context->limits.settle_after;
    if (settle_at < idle_until) c.watchdog.arm_interrupt_until(settle_at);
    const auto buffer = http1_idle_buffer(c);
    // The next request comes after the answer: the read for it need not try the socket first.
    // Registered anew at the first idle wait, the socket reports again what is already there.
    if (!c.reads_watched && (c.reads_watched = watch_reads_and_peer_end(c.socket)))
        expect_nothing_yet(c.socket);
    c.socket.async_read_some(
        buffer, exactly_allocated([live = std::move(live), idle_until, room = buffer.size()](
                                      const boost::system::error_code& ec, std::size_t n) mutable {
            Connection& c = live->c;
            const bool settling = c.watchdog.take_interrupted();
            if (!ec) {
                c.watchdog.arm_until(idle_until);
                // A read that waited for epoll and took all there was leaves nothing unreported:
                // the next one (the rest of the request, or the next request) waits for epoll.
                if (c.idle_read_waits && n < room && !peer_end_reported(c.socket))
                    expect_nothing_yet(c.socket);
                http1_idle_read(c, n);
                resume(std::move(live));
            } else if (settling && ec == asio::error::operation_aborted) {
                settle(std::move(live), idle_until);
            }
            // Otherwise the client left, or the connection was closed.
        }));
    c.idle_read_waits = c.reads_watched && read_waits(c.socket);
}

// A connection that stays idle holds no read buffer: a readiness wait (Asio registers the
// socket with epoll anew for each, hence not on every request) and, once bytes are there, a read
// into a fresh buffer. Its idle deadline stays with its event loop's deadlines.
void settle(std::shared_ptr<LiveConnection> live, DeadlineClock::time_point idle_until) {
    Connection& c = live->c;
    if (DeadlineClock::now() >= idle_until) return;  // its time is up
    c.watchdog.arm_until(idle_until);
    http1_settle(c);
    c.socket.async_wait(
        Socket::wait_read,
        exactly_allocated([live = std::move(live), idle_until](const boost::system::error_code& ec) mutable {
            if (ec) return;  // the connection was closed
            Connection& c = live->c;
            boost::system::error_code read_ec;
            // The socket does not block: a wake without bytes finds none.
            const std::size_t n = c.socket.read_some(http1_idle_buffer(c), read_ec);
            if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) {
                settle(std::move(live), idle_until);
            } else if (!read_ec && !c.watchdog.expired()) {
                c.watchdog.arm_until(idle_until);
                http1_idle_read(c, n);
                resume(std::move(live));
            }
            // Otherwise the client left, or its idle time ran out as the bytes came.
        }));
}

// Runs the protocol coroutine, from the first bytes (`detected` false) or after an idle wait.
void run_protocol(std::shared_ptr<LiveConnection> live, bool detected) {
    Connection& c = live->c;
    auto executor = c.socket.get_executor();
    auto body = detected ? serve_http1(c, {}) : serve_detected(c);
    asio::co_spawn(
        executor, std::move(body),
        asio::bind_cancellation_slot(
            c.stop.slot(), [live = std::move(live)](std::exception_ptr failure, bool idle) mutable {
                live->c.stop.slot().clear();
                if (failure) {
                    // Once stopped (client gone, time-out), the protocol code may end on a
                    // cancelled wait.
                    if (live->c.stopped || live->c.watchdog.expired()) return;
                    try {
                        std::rethrow_exception(failure);
                    } catch (const std::exception& e) {
                        GATRIX_ERROR(LOG_TARGET, "Client connection failed: {}", e.what());
                    } catch (...) {
                        GATRIX_ERROR(LOG_TARGET, "Client connection failed with an unknown exception");
                    }
                    return;
                }
                if (idle && !live->c.stopped) park(std::move(live));
            }));
}

}  // namespace

void Watchdog::fire(Deadline& entry) {
    Watchdog& w = static_cast<Watchdog&>(entry);
    if (!w.socket_) return;  // stopped
    boost::system::error_code ignored;
    if (std::exchange(w.interrupt_, false)) {
        w.interrupted_ = true;
        w.socket_->cancel(ignored);
        return;
    }
    w.expired_ = true;
    w.socket_->close(ignored);
    auto* stop = std::exchange(w.stop_, nullptr);
    w.socket_ = nullptr;
    stop->emit(asio::cancellation_type::terminal);
}

void Tracker::add(Link& link, std::weak_ptr<void> owner, Socket& socket) {
    link.owner = std::move(owner);
    link.socket = &socket;
    std::lock_guard lock(mutex_);
    link.next = first_;
    if (first_) first_->prev = &link;
    first_ = &link;
    link.listed = true;
    ++count_;
}

void Tracker::remove(Link& link) {
    link.on_drain.reset();
    std::lock_guard lock(mutex_);
    if (!link.listed) return;
    if (link.prev)
        link.prev->next = link.next;
    else
        first_ = link.next;
    if (link.next) link.next->prev = link.prev;
    link.prev = link.next = nullptr;
    link.listed = false;
    link.socket = nullptr;
    --count_;
}

void Tracker::post_to_each(void (*action)(Link&)) {
    std::lock_guard lock(mutex_);
    // A listed link's record lives (it unlists itself before it goes), so its socket's executor
    // can be read here; on that executor the record is looked up again, as it may have ended.
    for (Link* link = first_; link; link = link->next)
        asio::post(link->socket->get_executor(), [owner = link->owner, link, action] {
            if (const auto alive = owner.lock()) action(*link);
        });
}

void Tracker::drain() {
    draining_ = true;
    post_to_each([](Link& link) {
        if (link.on_drain) (*link.on_drain)();
    });
}

std::size_t Tracker::close_all() {
    const std::size_t cut = in_flight_.load();
    post_to_each([](Link& link) {
        boost::system::error_code ignored;
        if (link.socket) link.socket->close(ignored);
    });
    return cut;
}

std::size_t Tracker::connections() const {
    std::lock_guard lock(mutex_);
    return count_;
}

asio::awaitable<Response> call_handler(const Handler& handler, Request request) {
    std::string failure;
    try {
        Response response = co_await handler(std::move(request));
        co_return response;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    // A handler cancelled because its client left is no failure worth a line.
    if (!cancelled(co_await asio::this_coro::cancellation_state))
        GATRIX_ERROR(LOG_TARGET, "Request handler failed: {}", failure);
    Response failed;
    failed.status = 500;
    co_return failed;
}

std::string peer_text(const Socket& socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return "?";
    const auto* address = static_cast<const sockaddr*>(peer.data());
    if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return "?";
    asio::ip::tcp::endpoint ip;
    std::memcpy(ip.data(), peer.data(), std::min<std::size_t>(peer.size(), ip.capacity()));
    std::string text = ip.address().to_string();
    return (ip.address().is_v6() ? "[" + text + "]" : text) + ":" + std::to_string(ip.port());
}

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

void start_connection(Socket socket, std::shared_ptr<const ServerContext> context,
                      std::function<void()> on_end) {
    try {
        const auto executor = socket.get_executor();
        auto live =
            std::allocate_shared<LiveConnection>(SlotAllocator<LiveConnection>(), executor, std::move(socket),
                                                 std::move(context), std::move(on_end));
        Connection& c = live->c;
        // Known to the listener while it lives, so that a shutdown can reach it.
        c.context->tracker->add(c.link, live, c.socket);
        // Until the first request head is complete the head time-out runs from the accept.
        const auto head_by = DeadlineClock::now() + c.context->limits.head_timeout;
        // Started on the connection's own thread, so that what its first request allocates and
        // gives back there does not sit between the records of the listener's thread; its
        // deadline joins the deadlines of that thread's loop there.
        asio::post(c.socket.get_executor(), [live = std::move(live), head_by]() mutable {
            Connection& c = live->c;
            c.watchdog.start(c.socket, c.stop);
            c.watchdog.arm_until(head_by);
            run_protocol(std::move(live), false);
        });
    } catch (const std::exception& e) {
        GATRIX_ERROR(LOG_TARGET, "Client connection failed: {}", e.what());
    }
}

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const ServerContext> context) {
    auto ended =
        std::make_shared<asio::steady_timer>(socket.get_executor(), asio::steady_timer::time_point::max());
    start_connection(std::move(socket), std::move(context), [weak = std::weak_ptr(ended)] {
        if (auto timer = weak.lock()) timer->cancel();
    });
    co_await ended->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace gatrix::http::detail

namespace gatrix::http {

void observe_connections(ConnectionObserver* observer) noexcept {
    detail::installed_observer.store(observer != nullptr ? observer : &detail::ignoring_observer,
                                     std::memory_order_release);
}

}  // namespace gatrix::http
