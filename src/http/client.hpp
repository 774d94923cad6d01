#pragma once
// Outgoing HTTP/1.1 client: POST with a body, pooled keep-alive connections per (scheme, host,
// port), https through OpenSSL (system CA store, SNI, host-name verification), one total time-out
// per request covering connect to the last body byte.
//
// Thread safety: a Client is a cheap handle; copies share one pool and may be used from any
// number of coroutines on any threads at once. A ClientResponse belongs to one coroutine. A
// caller must be on an event loop that one thread runs, as each of the program's is: its
// connections run their steps inline in the caller's coroutine.
// Idle pooled connections belong to the io_context that opened them: destroy the last copy of a
// Client before that io_context.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "http/headers.hpp"

namespace gatrix::http {

struct ClientOptions {
    std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
    // Exchanges in progress at once per destination (scheme, host, port), over all threads; more
    // requests wait in arrival order, within their total time-out.
    std::size_t max_connections_per_destination = 256;
};

// A time-out given in whole seconds, as the configuration gives it, capped at a century: longer
// never expires in practice, and the cap keeps the client's deadline arithmetic (now + time-out,
// in nanoseconds) from overflowing on absurd settings.
inline std::chrono::milliseconds timeout_from_secs(std::uint64_t secs) {
    constexpr std::uint64_t MAX_TIMEOUT_SECS = 100ull * 365 * 24 * 3600;
    return std::chrono::seconds(
        static_cast<std::chrono::seconds::rep>(secs < MAX_TIMEOUT_SECS ? secs : MAX_TIMEOUT_SECS));
}

class ClientConnection;  // private to the implementation

// A response whose head has arrived. The body is read from it, whole or chunk by chunk, within
// the request's total time-out. Destroying it before the body ended closes the connection (the
// upstream exchange ends at once); a fully read body returns the connection to the pool.
class ClientResponse {
public:
    ClientResponse(ClientResponse&&) noexcept;
    ClientResponse& operator=(ClientResponse&&) noexcept;
    ~ClientResponse();

    unsigned status() const;
    // "404 Not Found": the code, a blank and the standard reason phrase (not the peer's).
    std::string status_text() const;
    const Headers& headers() const;

    static constexpr std::size_t NO_LIMIT = static_cast<std::size_t>(-1);

    // Reads the rest of the body as raw bytes. A body longer than `limit` bytes fails the read
    // once the limit is passed (the connection is then not reused).
    boost::asio::awaitable<std::expected<std::string, HttpError>> read_all(std::size_t limit = NO_LIMIT);
    // Reads the rest of the body (at most `limit` raw bytes, as read_all) and decodes it to UTF-8
    // by the Content-Type charset (UTF-8 when none; a UTF-8/UTF-16LE/UTF-16BE byte-order mark
    // takes precedence and is removed).
    boost::asio::awaitable<std::expected<std::string, HttpError>> read_text(std::size_t limit = NO_LIMIT);
    // The next piece of the body as it arrives; std::nullopt once the body has ended.
    boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_chunk();
    // The next piece of the body when it can be had from bytes already read, without waiting;
    // std::nullopt otherwise, and next_chunk then reads it.
    std::optional<std::string> take_buffered();
    // True once the whole body has been read.
    bool body_ended() const;

private:
    friend class Client;
    explicit ClientResponse(std::shared_ptr<ClientConnection> conn);
    // The destination's connection slot; declared first so that it is given back last.
    std::shared_ptr<void> slot_;
    // Shared with the abort posted when the body was left unread, which may outlive this object.
    std::shared_ptr<ClientConnection> conn_;
};

class Client {
public:
    // Fails when the TLS context or the CA store cannot be set up.
    static std::expected<Client, HttpError> create(ClientOptions options);

    // Sends one POST with `body` and the given headers (a "content-type" among them when wanted)
    // and waits for the response head. Runs on the calling coroutine's executor. Fails with an
    // HttpError naming the URL and the cause (bad URL, resolution, refused, TLS, time-out with
    // `timed_out` set, a malformed response).
    boost::asio::awaitable<std::expected<ClientResponse, HttpError>> post(std::string_view url,
                                                                          Headers headers,
                                                                          std::string body) const;

    // The same with any method; an empty body is sent without one where the method allows.
    // `method` must be a valid token. Strings passed in are copied before the first suspension.
    boost::asio::awaitable<std::expected<ClientResponse, HttpError>> send(std::string_view method,
                                                                          std::string_view url,
                                                                          Headers headers,
                                                                          std::string body) const;

    std::chrono::milliseconds total_timeout() const;

    // Closes the idle pooled connections of every client in the process and pools none from
    // then on. For the end of the process: call it before the io_contexts that opened them
    // are destroyed. Thread-safe.
    static void close_all_pools();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace gatrix::http
