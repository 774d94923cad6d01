#pragma once
// Incoming HTTP: one TCP listener serving HTTP/1.1 and HTTP/2 (prior knowledge, detected by the
// client preface) through one protocol-neutral request/response interface.
//
// `src/http` moves bytes; what to answer is the handler's business.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/io_error.hpp"
#include "http/headers.hpp"

namespace gatrix::http {

inline constexpr std::size_t MAX_BODY_BYTES = 2 * 1024 * 1024;

struct Request {
    std::string method;           // "GET", "POST", ...
    std::string path;             // the target without its query string
    std::string target;           // the target as sent
    Headers headers;              // in arrival order; HTTP/2's :authority appears as "host"
    std::string body;             // empty when `body_too_large`
    bool body_too_large = false;  // the body passed ServerLimits::max_body_bytes; it was not kept
};

// A response body produced piece by piece (a streaming relay). The connection pulls the next
// piece only after the previous one was handed to the socket. If the client goes away the
// connection stops pulling and destroys the source at once.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The next piece; std::nullopt at the regular end; an error aborts the response (the
    // HTTP/1.1 connection is closed, the HTTP/2 stream reset) with no further bytes.
    // A pending call is cancelled (terminal cancellation) when the client goes away, so it must
    // wait only on operations that honour cancellation. Empty pieces are skipped.
    virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() = 0;
    // A piece that is already at hand (arrived with what was read before), taken without
    // waiting; std::nullopt when there is none. Lets the connection send it with the response
    // head in one write.
    virtual std::optional<std::string> take_ready() { return std::nullopt; }
    // True once the source knows that no piece follows (next() would end at once): the last
    // piece and the end of the body can then go out in one write.
    virtual bool at_end() const { return false; }
};

struct Response {
    unsigned status = 200;
    Headers headers;                     // sent in this order; no content-length for a stream
    std::string body;                    // used when `stream` is null
    std::unique_ptr<BodySource> stream;  // when set, the body is streamed from it
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// Answers at once the requests it can, with nothing to wait for (std::nullopt: the Handler
// answers this one). Given only requests without a body; its answer must be the one the Handler
// would give, with no stream. HTTP/1.1 connections ask it first for a keep-alive request that
// is all at hand, and answer it without a coroutine.
using QuickHandler = std::function<std::optional<Response>(const Request&)>;

struct ServerLimits {
    // A request body larger than this is not kept (Request::body_too_large).
    std::size_t max_body_bytes = MAX_BODY_BYTES;
    // A request head (HTTP/2: its header list, name + value + 32 per field) larger than this,
    // or with more fields, is answered 431 (HTTP/1.1 then closes the connection).
    std::size_t max_header_bytes = 16 * 1024;
    std::size_t max_header_count = 100;
    // From a connection's accept, and from the first byte of each later request, to the end of
    // that request's head; past it the connection is closed without an answer.
    std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
    // How long a connection may wait for its next request (HTTP/2: without an open stream), and
    // how long an answer may wait for a client that takes no bytes (HTTP/1.1: a stalled write,
    // HTTP/2: a stream whose flow-control window stays closed), before the connection is closed
    // (HTTP/2: the stream reset).
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
    // An HTTP/1.1 connection that has waited this long for its next request gives back its read
    // buffer and waits for readiness instead (which costs a system call when bytes come).
    std::chrono::milliseconds settle_after{250};
    // A request body must keep coming: after `body_stall_timeout` without a byte, or once
    // `body_timeout` has passed since its head, the request is answered 408 (HTTP/1.1 then
    // closes the connection).
    std::chrono::milliseconds body_stall_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
    // HTTP/2 streams open at once per connection; more are refused (REFUSED_STREAM).
    unsigned max_concurrent_streams = 128;
};

// Told of every client connection's opening and end, for whoever counts them: the transport keeps
// no figures of its own beyond what the Listener reports. Called on the connections' threads, all
// at once, while they accept and close: an observer must be thread-safe and cheap (no lock, no
// allocation). The defaults ignore the event.
class ConnectionObserver {
public:
    // A connection was accepted; it counts as open until `connection_closed`.
    virtual void connection_opened() noexcept {}
    // An accepted connection ended: its socket closed and nothing of it runs any more.
    virtual void connection_closed() noexcept {}

protected:
    // Never deleted through this type. Trivial, so that a static observer is never torn down
    // while connections detached at exit may still end.
    ~ConnectionObserver() = default;
};

// Installs the observer of the connections accepted from now on, once at start-up; `nullptr`
// puts back the one that ignores everything. Each connection tells its end to the observer it
// told its opening to, so that must live until the last connection has ended: a static object.
// Thread-safe.
void observe_connections(ConnectionObserver* observer) noexcept;

// Connections are served on the listener's executor, or, after `spread_over`, in turn on one of
// the given executors: the handler may run on several threads at once, but each executor must
// be run by exactly one thread, so a connection's steps never run in parallel and need no
// strand. HTTP/2 streams of one connection are answered by separate coroutines on that
// connection's executor.
class Listener {
public:
    // Binds and listens. Fails with the operating system's error (address in use, ...).
    static std::expected<Listener, IoError> bind(boost::asio::any_io_executor executor,
                                                 const boost::asio::ip::tcp::endpoint& endpoint,
                                                 ServerLimits limits = {});
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    // Serves each new connection on the next of `workers`, round robin, each run by exactly one
    // thread. An empty list serves them on the listener's own executor again.
    void spread_over(std::vector<boost::asio::any_io_executor> workers);

    // Accepts and serves connections until accepting fails for good; returns that failure.
    // Transient accept errors (out of file descriptors) pause accepting briefly instead; a
    // pause is logged once as it starts and once as it ends, with what it cost.
    boost::asio::awaitable<IoError> serve(Handler handler, QuickHandler quick = {});

    // Winding down. `drain` stops accepting (a pending `serve` returns) and asks every
    // connection to end after the requests it has taken: HTTP/1.1 answers say "Connection:
    // close" from now on, HTTP/2 connections get GOAWAY. Call it on the listener's executor.
    void drain();
    // Requests taken and not yet answered, over all connections. Thread-safe.
    std::size_t requests_in_flight() const;
    // Connections not yet ended. Thread-safe.
    std::size_t open_connections() const;
    // Closes every connection still open, cutting what is in flight; returns the number of
    // requests cut. Their handlers are cancelled. Thread-safe.
    std::size_t close_connections();

    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();

private:
    struct Impl;
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace gatrix::http
