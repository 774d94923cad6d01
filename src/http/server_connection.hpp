#pragma once
// Internal to the server side of src/http: what every accepted connection shares, whichever
// protocol it speaks. Included only by the server's own .cpp files (and fuzz harnesses).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/cancellation.hpp"
#include "http/deadline.hpp"
#include "http/page_allocator.hpp"
#include "http/server.hpp"

namespace gatrix::http::detail {

// Connections run over a protocol-neutral stream socket so the same code serves TCP and, in
// harnesses, a local socket pair.
using Socket = boost::asio::generic::stream_protocol::socket;

// Log target of the transport.
inline constexpr std::string_view LOG_TARGET = "gatrix::http";

// What a listener knows of its connections, so that it can end them in order. Thread-safe.
class Tracker {
public:
    // One per open connection, inside the connection's own record (no allocation of its own).
    // `on_drain` is used on the connection's executor only.
    struct Link {
        Link* prev = nullptr;  // the tracker's list, under its mutex
        Link* next = nullptr;
        bool listed = false;
        std::weak_ptr<void> owner;  // the record the link lives in
        Socket* socket = nullptr;
        // What the protocol does when asked to wind down (HTTP/2 only: no room taken by others).
        std::unique_ptr<std::function<void()>> on_drain;
    };

    // Counts one request from its complete head until its answer is out (HTTP/2: until its
    // stream has closed).
    class Request {
    public:
        Request() = default;
        explicit Request(Tracker& tracker) : tracker_(&tracker) { ++tracker.in_flight_; }
        Request(Request&& other) noexcept : tracker_(std::exchange(other.tracker_, nullptr)) {}
        Request& operator=(Request&& other) noexcept {
            if (this != &other) {
                reset();
                tracker_ = std::exchange(other.tracker_, nullptr);
            }
            return *this;
        }
        ~Request() { reset(); }
        void reset() {
            if (tracker_) --tracker_->in_flight_;
            tracker_ = nullptr;
        }

    private:
        Tracker* tracker_ = nullptr;
    };

    // Lists `link`, which lives inside what `owner` holds, until `remove`.
    void add(Link& link, std::weak_ptr<void> owner, Socket& socket);
    void remove(Link& link);

    // From now on connections wind down: each link's `on_drain` runs on its executor.
    void drain();
    bool draining() const { return draining_.load(std::memory_order_relaxed); }
    // Closes every open connection; returns the requests in flight at that moment.
    std::size_t close_all();

    std::size_t in_flight() const { return in_flight_.load(); }
    std::size_t connections() const;

private:
    // Runs `action` on the executor of every listed connection that still lives then.
    void post_to_each(void (*action)(Link&));

    mutable std::mutex mutex_;
    Link* first_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<bool> draining_{false};
    std::atomic<std::size_t> in_flight_{0};
};

// What a listener hands to each connection; shared read-only by all of them.
struct ServerContext {
    Handler handler;
    ServerLimits limits;
    std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
    QuickHandler quick{};  // may be empty
};

// One deadline per connection: an entry of its event loop's deadlines (deadline.hpp), so that a
// connection, idle or not, holds no timer and no wait of its own, and a later deadline (which
// keep-alive traffic sets on every request) only writes a time. Not thread-safe: used on the
// connection's executor only.
class Watchdog : private Deadline {
public:
    using Clock = DeadlineClock;

    explicit Watchdog(const boost::asio::any_io_executor& executor) : Deadline(executor, &fire) {}
    ~Watchdog() { stop(); }

    void arm(std::chrono::milliseconds within) { arm_until(Clock::now() + within); }
    void arm_until(Clock::time_point deadline) {
        interrupt_ = false;
        if (socket_) arm_at(deadline);
    }
    void disarm() {
        interrupt_ = false;
        arm_at(Clock::time_point::max());
    }
    bool expired() const { return expired_; }
    Clock::time_point deadline() const { return due(); }
    // Like arm_until, but when this deadline passes the socket's pending operations are
    // cancelled and the socket stays open, so that the connection can still answer.
    void arm_interrupt_until(Clock::time_point deadline) {
        arm_until(deadline);
        interrupt_ = true;
    }
    // Whether an interrupting deadline has passed since the last call.
    bool take_interrupted() { return std::exchange(interrupted_, false); }

    // From now on a passed deadline closes `socket` and emits a terminal cancellation on `stop`
    // (both must live until `stop()`). Nothing is armed before.
    void start(Socket& socket, boost::asio::cancellation_signal& stop) {
        socket_ = &socket;
        stop_ = &stop;
    }
    // Ends the watch; nothing is touched afterwards.
    void stop() {
        socket_ = nullptr;
        stop_ = nullptr;
        cancel();
    }

private:
    static void fire(Deadline& entry);

    Socket* socket_ = nullptr;  // null before start, once stopped and once expired
    boost::asio::cancellation_signal* stop_ = nullptr;
    bool expired_ = false;
    bool interrupt_ = false;
    bool interrupted_ = false;
};

class H1Session;

// The connection as the protocol code sees it. Owned by the connection's own record while it
// lives (on the heap, so that an idle HTTP/1.1 connection needs no coroutine to hold it).
struct Connection {
    Socket socket;
    Watchdog watchdog;
    std::shared_ptr<const ServerContext> context;
    Tracker::Link link;
    // Cancels what the protocol coroutine awaits (terminal): emitted when the client has gone
    // while an answer is worked out, or when the watchdog closes the connection.
    boost::asio::cancellation_signal stop;
    bool stopped = false;           // `stop` was emitted: the protocol's coroutine may end with an error
    std::shared_ptr<H1Session> h1;  // the HTTP/1.1 side, kept between requests
    // Epoll reports the client's end apart, so an idle wait can skip the read that finds nothing
    // (see read_hint.hpp); set at the first idle wait.
    bool reads_watched = false;
    bool idle_read_waits = false;  // watched, and the pending idle read waited for epoll
};

// Calls the handler; an exception becomes status 500 with an empty body (and an ERROR line).
boost::asio::awaitable<Response> call_handler(const Handler& handler, Request request);

// Statuses whose answers never carry a body (1xx, 204, 304).
inline bool has_no_body(unsigned status) {
    return status < 200 || status == 204 || status == 304;
}

// The peer's address as "ip:port" ("?" when unknown), for log lines.
std::string peer_text(const Socket& socket);

// Splits a request target into its path (before '?').
std::string_view path_of(std::string_view target);

// Serves one accepted connection to its end on the socket's executor: detects the protocol from
// the first bytes, then runs HTTP/1.1 or HTTP/2. While an HTTP/1.1 connection waits for its next
// request it holds no coroutine, only a pending read. `on_end`, when given, runs once the
// connection has ended. Never throws.
void start_connection(Socket socket, std::shared_ptr<const ServerContext> context,
                      std::function<void()> on_end = {});
// The same as a coroutine that completes once the connection has ended.
boost::asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const ServerContext> context);

// The protocol sides; `already_read` holds the bytes consumed while detecting the protocol.
boost::asio::awaitable<void> serve_http2(Connection& connection, std::string already_read);
// Serves HTTP/1.1 requests until the connection ends (false) or waits idle for the next one
// (true). The owner then reads the next bytes into `http1_idle_buffer`, reports them with
// `http1_idle_read` and calls this again (`already_read` empty). A connection that stays idle
// may give its read buffer back with `http1_settle` until bytes arrive.
boost::asio::awaitable<bool> serve_http1(Connection& connection, ReadBuffer already_read);
boost::asio::mutable_buffer http1_idle_buffer(Connection& connection);
void http1_idle_read(Connection& connection, std::size_t n);
void http1_settle(Connection& connection);
// After `http1_idle_read`: answers the requests at hand that the context's quick handler
// answers, without a coroutine. Idle: answered, nothing else at hand (wait idle again); Ended:
// the connection ends; Run: `serve_http1` takes over (it picks up a request parsed here).
enum class AtHand { Idle, Ended, Run };
AtHand http1_answer_at_hand(Connection& connection);

}  // namespace gatrix::http::detail
