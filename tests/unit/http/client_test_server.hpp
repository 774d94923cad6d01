#pragma once
// In-process HTTP/1.1 servers for the client tests: plain or TLS, on 127.0.0.1 with a port the
// system picks, running on the test's own io_context. Handlers see raw connections so that each
// test decides exactly which bytes the client gets and when.

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gatrix::http::fake {

namespace asio = boost::asio;
using ServerRequest = boost::beast::http::request<boost::beast::http::string_body>;

// One accepted connection, seen from the server.
class ServerConn {
public:
    virtual ~ServerConn() = default;
    // The next request; std::nullopt when the client closed or sent something unreadable.
    virtual asio::awaitable<std::optional<ServerRequest>> read_request() = 0;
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

class TestServer {
public:
    // Starts accepting at once; with `tls` set, every connection is TLS with that context.
    TestServer(asio::io_context& io, ConnHandler handler, std::shared_ptr<asio::ssl::context> tls = nullptr);
    ~TestServer();

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:<port><path>" (https with TLS); `host` replaces 127.0.0.1.
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
    // Connections accepted so far.
    std::size_t accepted() const { return *accepted_; }

private:
    unsigned short port_ = 0;
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::shared_ptr<std::size_t> accepted_;
    bool tls_ = false;
};

// A response in raw HTTP/1.1 form with a Content-Length; `extra_headers` are whole header lines,
// each ending in CRLF.
std::string raw_response(unsigned status, std::string_view extra_headers, std::string_view body);

// A handler answering every request of a connection with `respond(request)` (raw bytes), until
// the client closes.
ConnHandler answer_each(std::function<std::string(const ServerRequest&)> respond);

// A port on 127.0.0.1 with nothing listening (bound once, then released).
unsigned short closed_port();

// Runs `body` on `io` until it ends; fails the calling test when it did not end within `limit`.
template <class F>
void run(asio::io_context& io, F&& body, std::chrono::seconds limit = std::chrono::seconds(10)) {
    bool done = false;
    std::exception_ptr failure;
    io.restart();
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        done = true;
        failure = e;
        io.stop();
    });
    io.run_for(limit);
    if (failure) std::rethrow_exception(failure);
    if (!done) ADD_FAILURE() << "the test coroutine did not end within " << limit.count() << "s";
}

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

}  // namespace gatrix::http::fake
