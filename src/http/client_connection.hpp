#pragma once
// Private to the outgoing client: the pooled transport, the state shared by all copies of a
// Client, and the connection behind a ClientResponse. Pulls in Asio, Beast and OpenSSL: include
// it only from the client's own .cpp files.
//
// Threading: a transport belongs to the event loop that opened it, which one thread runs; its
// socket operations run inline in the caller's coroutine on that thread, so Beast's time-out
// handlers never race the coroutine that drives the socket. The pool is shared by every loop,
// behind a mutex that is never held across I/O.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "error/error.hpp"
#include "http/cancellation.hpp"
#include "http/client.hpp"
#include "http/deadline.hpp"

namespace gatrix::http::client_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
// The transport's deadlines are entries of its event loop's (deadline.hpp), read on its clock.
using Clock = detail::DeadlineClock;
// A request as it goes on the wire: the head (request line, fields, blank line) built once, and
// the body, written together in one gathering write.
struct OutgoingRequest {
    std::string head;
    std::string body;
};
// Parses a response head straight into Headers (no intermediate field container) and hands body
// bytes to the buffer set with `set_body_buffer`, as much as fits; when it is full, parsing stops
// with `need_buffer` until a new one is set. One parser per response (Beast parsers are
// single-use).
class ResponseParser final : public beast::http::basic_parser<false> {
public:
    unsigned status() const { return status_; }
    Headers& headers() { return headers_; }
    void set_body_buffer(char* data, std::size_t size) {
        body_data_ = data;
        body_room_ = size;
    }
    std::size_t body_room() const { return body_room_; }

private:
    using error_code = beast::error_code;
    using string_view = beast::string_view;

    void on_request_impl(beast::http::verb, string_view, string_view, int, error_code& ec) override;
    void on_response_impl(int code, string_view, int, error_code& ec) override;
    void on_field_impl(beast::http::field, string_view name, string_view value, error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override;
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
    void on_finish_impl(error_code& ec) override;

    unsigned status_ = 0;
    Headers headers_;
    char* body_data_ = nullptr;
    std::size_t body_room_ = 0;
};

// Where a request goes, taken apart once from its URL.
struct Destination {
    bool tls = false;
    std::string host;         // for resolving, SNI and certificate checks (no IPv6 brackets)
    bool host_is_ip = false;  // IP literals get no SNI and are checked against IP SANs
    std::uint16_t port = 0;
    std::string authority;    // host:port as shown in error texts (IPv6 in brackets)
    std::string host_header;  // the Host value: host, plus ":port" when not the scheme's default
    std::string target;       // path and query, "/" at least
    std::string key;          // "scheme|host|port": what connections and their limit are shared by
    std::string url;          // as given, for error texts
};

// One open connection: a plain or TLS stream with its read buffer. Owned by exactly one
// ClientConnection while in use, or by the pool while idle.
struct Transport : private detail::Deadline {
    Transport(asio::any_io_executor loop_executor, asio::ssl::context* tls_context);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    beast::tcp_stream& tcp() { return tls ? tls->next_layer() : *plain; }
    // Closes the socket at once; pending operations end with an error.
    void close() noexcept;
    // Once `deadline` has passed the socket is closed, which ends a pending operation with an
    // error. One deadline covers a whole exchange, however many reads and writes it takes: a
    // later one than before only writes a time. On the transport's loop only.
    void set_deadline(Clock::time_point deadline) { arm_at(deadline); }
    // No deadline (an idle connection): taken off the loop's deadlines, so that it keeps no
    // work pending.
    void clear_deadline() { cancel(); }
    // False when the idle peer has closed (or sent something unasked): not worth reusing.
    bool looks_alive() noexcept;

    // The executor of the event loop that opened the transport: its timer and socket complete
    // there, and it is pooled for callers on that loop only.
    asio::any_io_executor executor;
    // A plain connection whose reads the pool may hint (see read_hint.hpp): epoll reports the
    // server's end apart, so an idle connection is known to be quiet without a system call.
    bool reads_hinted = false;
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
    beast::flat_buffer buffer;
    std::string pool_key;
    Clock::time_point idle_since{};

private:
    static void close_when_due(detail::Deadline& entry) noexcept;
};

inline constexpr std::size_t MAX_IDLE_PER_HOST = 32;
inline constexpr std::chrono::seconds MAX_IDLE_TIME{60};
// Connections idle for less than this are reused without checking that the peer still has them.
inline constexpr std::chrono::milliseconds UNCHECKED_IDLE_TIME{1000};

// Idle keep-alive connections by pool key (execution context, scheme, host, port).
class Pool {
public:
    // The most recently parked live connection for `key`, or null.
    std::unique_ptr<Transport> take(const std::string& key);
    // Parks a connection whose last response ended cleanly and allowed keep-alive.
    void give_back(std::unique_ptr<Transport> transport);
    // Closes every parked connection; from now on none is parked.
    void close();

private:
    std::mutex mutex_;
    bool closed_ = false;
    Clock::time_point next_sweep_{};
    std::unordered_map<std::string, std::vector<std::unique_ptr<Transport>>> idle_;
};

struct ClientState {
    explicit ClientState(ClientOptions opts) : options(opts) {}

    // The TLS context, built on the first call: reading the system CA store costs megabytes
    // and many milliseconds, which a client that only speaks plain HTTP never needs. A failure
    // is kept and returned to every caller.
    std::expected<asio::ssl::context*, std::string> tls_context();

    ClientOptions options;
    Pool pool;

private:
    std::once_flag tls_once_;
    std::optional<asio::ssl::context> tls_context_;
    std::string tls_failure_;
};

// "1s", "1.5s" or "250ms": how the time-out is shown in error texts.
std::string format_timeout(std::chrono::milliseconds timeout);

}  // namespace gatrix::http::client_detail

namespace gatrix::http {

// One request/response exchange on one transport. The coroutines below run in the caller's
// coroutine, on the event loop of the transport.
class ClientConnection {
public:
    ClientConnection(std::shared_ptr<client_detail::ClientState> state,
                     std::shared_ptr<const client_detail::Destination> destination,
                     client_detail::Clock::time_point deadline);
    ~ClientConnection();  // parks the transport when its response ended cleanly, else closes it

    void attach(std::unique_ptr<client_detail::Transport> transport);
    const boost::asio::any_io_executor& executor() const { return transport_->executor; }
    // Closes the transport; a pending operation (a name lookup too) ends at once with an error,
    // and no connection is opened afterwards. On the transport's loop only.
    void abort() noexcept {
        aborted_ = true;
        if (resolving_) resolving_->cancel();
        if (transport_) transport_->close();
    }

    // Connects when `fresh`, sends the request and reads the response head.
    boost::asio::awaitable<std::expected<void, HttpError>> exchange(
        const client_detail::OutgoingRequest& request, const client_detail::Destination& destination,
        bool fresh);
    // True when the last exchange failed on a reused connection before any response byte
    // arrived: the peer dropped the idle connection, and one fresh attempt is worth it.
    bool failed_stale() const { return failed_stale_; }

    // Reads body bytes into [data, data + capacity): returns how many, at least one, as soon as
    // any arrived; 0 once the body has ended.
    boost::asio::awaitable<std::expected<std::size_t, HttpError>> read_piece(char* data,
                                                                             std::size_t capacity);
    // Like read_piece, but from the bytes already read only, without waiting: 0 when they hold
    // no body byte (or the body has ended or failed).
    std::size_t take_buffered(char* data, std::size_t capacity);
    // Appends the rest of the body to `out`, stopping once `out` holds more than `limit` bytes
    // (or at once when the announced length says it would): true when the body ended within it.
    boost::asio::awaitable<std::expected<bool, HttpError>> read_rest(std::string& out, std::size_t limit);

    bool body_ended() const { return body_ended_; }
    // Set once reading the body failed; the connection is closed and every later read repeats it.
    const std::optional<HttpError>& body_failure() const { return failure_; }
    unsigned status() const { return status_; }
    const Headers& headers() const { return headers_; }
    const std::string& url() const { return destination_->url; }
    char* scratch(std::size_t size);

private:
    boost::asio::awaitable<std::expected<void, HttpError>> connect(
        const client_detail::Destination& destination);
    boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, HttpError>> resolve(
        const client_detail::Destination& destination);
    HttpError io_error(std::string_view what, const boost::system::error_code& ec) const;
    HttpError timeout_error() const;
    HttpError aborted_error() const;
    bool past_deadline() const { return client_detail::Clock::now() >= deadline_; }
    // Plain and TLS connections read the response the same way, as Beast's read_some does it
    // without its composed operation. parse_buffered: one step of parsing what the buffer holds;
    // need_more when the parser wants bytes it does not hold yet. read_more: one read of the
    // stream into the buffer (the one place that tells the two kinds of stream apart), with the
    // end of the connection turned into what it means for the response.
    void parse_buffered(client_detail::Transport& t, boost::system::error_code& ec);
    boost::asio::awaitable<void> read_more(client_detail::Transport& t, boost::system::error_code& ec);
    static boost::asio::mutable_buffer read_room(client_detail::Transport& t, boost::system::error_code& ec);
    void received(client_detail::Transport& t, std::size_t n, boost::system::error_code& ec);
    void end_body();

    std::shared_ptr<client_detail::ClientState> state_;
    std::shared_ptr<const client_detail::Destination> destination_;
    client_detail::Clock::time_point deadline_;
    std::unique_ptr<client_detail::Transport> transport_;
    std::optional<client_detail::ResponseParser> parser_;
    unsigned status_ = 0;
    Headers headers_;
    bool body_ended_ = false;
    bool failed_stale_ = false;
    bool aborted_ = false;
    boost::asio::steady_timer* resolving_ = nullptr;  // the wait of a name lookup in progress
    std::optional<HttpError> failure_;
    std::unique_ptr<char[]> scratch_;
    std::size_t scratch_size_ = 0;
};

}  // namespace gatrix::http
