#pragma once
// A fake HTTP/1.1 server for the tests of code that talks to a remote end (the upstream, the
// local LLM, the outgoing client itself): plain or TLS, on 127.0.0.1 at a port the system picks.
// Each connection is served by a handler coroutine, which either follows a script (answers made
// of pieces, each after its delay, then the connection kept or closed) or decides byte by byte
// what the client gets and when. Every request read on any connection is recorded, before it is
// answered, so a test that has its answer can look at the record at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace gatrix::testkit {

namespace asio = boost::asio;

// One request as the fake server read it.
struct ReceivedRequest {
    std::string head;  // request line and headers as received, up to and including the blank line
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;                                          // decoded when it came chunked

    // The first header called `name` (any case), or std::nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

// What the server has read so far. Shared by the server and its connections, which may
// outlive it on a caller's event loop.
class RequestLog {
public:
    void add(ReceivedRequest request);
    std::vector<ReceivedRequest> all() const;
    // Blocks until at least `count` requests have arrived or `limit` has passed; false then.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<ReceivedRequest> requests_;
};

// One accepted connection, seen from the server.
class ServerConn {
public:
    virtual ~ServerConn() = default;
    // The next request, recorded; std::nullopt when the client closed or sent something unreadable.
    virtual asio::awaitable<std::optional<ReceivedRequest>> read_request() = 0;
    // Writes raw bytes; false when the client is gone.
    virtual asio::awaitable<bool> write(std::string_view bytes) = 0;
    // Waits until the client closes the connection; false when `limit` passed first.
    virtual asio::awaitable<bool> wait_closed(std::chrono::milliseconds limit) = 0;
    // Writes `bytes` at once (blocking, no suspension) and ends the server's sending side (TCP
    // half-close), keeping the socket open: the client sees the bytes and the end together.
    virtual void send_and_shut_down(std::string_view bytes) = 0;

    std::size_t index = 0;  // 0 for the first accepted connection, 1 for the next, ...
};

using ConnHandler = std::function<asio::awaitable<void>(ServerConn&)>;

// Bytes sent back, each piece after its delay.
struct Piece {
    std::string bytes;
    std::chrono::milliseconds delay{0};
};
using Script = std::vector<Piece>;

// The answer to one request; std::nullopt answers nothing and holds the connection until the
// peer leaves.
using Responder = std::function<std::optional<Script>(const ReceivedRequest&)>;

// After an answer: read the next request on the same connection, or close it.
enum class AfterAnswer { KeepOpen, Close };

// A handler that answers each request of a connection with the script `respond` gives for it.
ConnHandler scripted(Responder respond, AfterAnswer after);
// A handler that answers each request with the bytes `respond` gives, keeping the connection.
ConnHandler answer_each(std::function<std::string(const ReceivedRequest&)> respond);
// A handler that answers every request with `bytes`, keeping the connection; with std::nullopt
// it reads each request and never answers.
ConnHandler answer_all(std::optional<std::string> bytes);

class FakeServer {
public:
    // Serves on `io`, which the test runs. With `tls` set, every connection is TLS with that
    // context. Connections still open when the server goes live on until `io` ends.
    FakeServer(asio::io_context& io, ConnHandler handler, std::shared_ptr<asio::ssl::context> tls = nullptr);
    // Serves on an event loop of its own, run by a thread of its own until the server goes:
    // for tests whose code under test runs elsewhere and blocks the test's thread meanwhile.
    explicit FakeServer(ConnHandler handler, std::shared_ptr<asio::ssl::context> tls = nullptr);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:<port><path>" (https with TLS); `host` replaces 127.0.0.1.
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
    // Connections accepted so far.
    std::size_t accepted() const;
    // Every request read so far, in the order they were read.
    std::vector<ReceivedRequest> requests() const { return log_->all(); }
    // Waits until `count` requests have been read; false when `limit` passed first.
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        return log_->wait_for(count, limit);
    }

private:
    void start(asio::io_context& io, ConnHandler handler, std::shared_ptr<asio::ssl::context> tls);

    std::unique_ptr<asio::io_context> own_io_;  // only when serving on a loop of its own
    std::thread own_thread_;
    unsigned short port_ = 0;
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::shared_ptr<std::atomic<std::size_t>> accepted_;
    std::shared_ptr<RequestLog> log_;
    bool tls_ = false;
};

// A whole HTTP/1.1 response with a Content-Length: the status line, `headers` (whole header
// lines, each ending in CRLF), then the body. The reason phrase is deliberately not the
// standard one unless given: the code under test must not rely on it.
std::string response(unsigned status, std::string_view headers, std::string_view body,
                     std::string_view reason = "Whatever");
inline constexpr std::string_view JSON = "Content-Type: application/json\r\n";
// "Content-Type: <type>\r\n"
std::string content_type(std::string_view type);
// Where a fake local LLM is asked.
inline constexpr std::string_view CHAT_PATH = "/v1/chat/completions";
// The head of a chunked response, and one chunk of it (the last one is "0\r\n\r\n").
std::string chunked_head(unsigned status, std::string_view headers);
std::string chunk(std::string_view data);

// A loopback URL (http://127.0.0.1:<port><path>) on which nothing listens: a port the system
// handed out and that was let go.
std::string closed_url(std::string_view path);

// A throw-away CA and two server certificates signed by it, made with the openssl command.
struct TestCertificates {
    std::filesystem::path dir;
    std::filesystem::path ca;         // the CA certificate (PEM)
    std::filesystem::path good_cert;  // names 127.0.0.1 and localhost
    std::filesystem::path good_key;
    std::filesystem::path wrong_cert;  // names only wrong.invalid
    std::filesystem::path wrong_key;
};
// Creates them in a fresh temporary directory; fails the calling test on error.
std::optional<TestCertificates> make_test_certificates();

std::shared_ptr<asio::ssl::context> server_tls_context(const std::filesystem::path& cert,
                                                       const std::filesystem::path& key);

}  // namespace gatrix::testkit
