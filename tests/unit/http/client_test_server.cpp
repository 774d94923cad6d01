/*
 * Runs a scriptable HTTP server on the loopback address, plain or over TLS, and creates the
 * certificates that the TLS variant needs. The constructor binds the port and spawns accept_loop,
 * which starts one serve coroutine per connection; serve wraps the socket in a StreamConn and runs
 * the test's handler on it, and the connection closes when the handler returns. The acceptor and
 * the connection count are shared with the loop, which may still be pending when the server object
 * goes. For TLS, make_test_certificates comes first, then server_tls_context, whose result goes to
 * the constructor.
 */
#include "client_test_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cstdlib>
#include <fstream>

namespace gatrix::http::fake {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Errors arrive as the first element of the awaited tuple and are not thrown, so a lost connection
// is an ordinary result here.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One implementation for both transports: Stream is either a tcp_stream or an ssl_stream on top of
// one. The deadline and the shutdown go through get_lowest_layer, which finds the TCP stream in
// both.
template <class Stream>
class StreamConn : public ServerConn {
public:
    template <class... Args>
    explicit StreamConn(Args&&... args) : stream_(std::forward<Args>(args)...) {}

    Stream& stream() { return stream_; }

    asio::awaitable<std::optional<ServerRequest>> read_request() override {
        // A Beast parser handles a single message, so each call makes a new one. A closed
        // connection, a malformed request and a body over the limit all end in nullopt.
        beast::http::request_parser<beast::http::string_body> parser;
        parser.body_limit(64 << 20);  // room for bodies larger than a socket takes at once
        auto [ec, n] = co_await beast::http::async_read(stream_, buffer_, parser, use_tuple);
        if (ec) co_return std::nullopt;
        co_return parser.release();
    }

    asio::awaitable<bool> write(std::string_view bytes) override {
        auto [ec, n] =
            co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), use_tuple);
        co_return !ec;
    }

    asio::awaitable<bool> wait_closed(std::chrono::milliseconds limit) override {
        auto& lowest = beast::get_lowest_layer(stream_);
        // Set once before the loop, so the limit covers the whole wait; a client that keeps
        // sending does not extend it.
        lowest.expires_after(limit);
        char sink[4096];
        for (;;) {
            auto [ec, n] = co_await stream_.async_read_some(asio::buffer(sink), use_tuple);
            if (ec) {
                // Removes the deadline, which would otherwise also apply to later operations on
                // this stream.
                lowest.expires_never();
                // Any error other than the time-out, such as end of stream or a reset, counts as
                // closed by the client.
                co_return ec != beast::error::timeout;
            }
        }
    }

    void send_and_shut_down(std::string_view bytes) override {
        boost::system::error_code ignored;
        // A blocking write: no other coroutine on this thread runs between the reply and the
        // shutdown, so the client finds the two close together. This suits short replies that the
        // socket takes at once.
        asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ignored);
        // Only the sending side of the TCP socket is closed, so wait_closed can still read
        // afterwards. On a TLS stream no close_notify is sent.
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

private:
    Stream stream_;
    // Has to outlive a single read_request, because a read may take in bytes of the next request
    // as well.
    beast::flat_buffer buffer_;
};

// The handler and the context are held by value in the coroutine frame. A handler that is a
// coroutine lambda reaches its captures through this copy, so it must last as long as the
// connection.
asio::awaitable<void> serve(tcp::socket socket, ConnHandler handler, std::shared_ptr<asio::ssl::context> tls,
                            std::size_t index) {
    if (tls) {
        StreamConn<beast::ssl_stream<beast::tcp_stream>> conn(std::move(socket), *tls);
        conn.index = index;
        auto [ec] = co_await conn.stream().async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (ec) co_return;  // the client refused the certificate
        co_await handler(conn);
    } else {
        StreamConn<beast::tcp_stream> conn(std::move(socket));
        conn.index = index;
        co_await handler(conn);
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, ConnHandler handler,
                                  std::shared_ptr<asio::ssl::context> tls,
                                  std::shared_ptr<std::size_t> accepted) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
        if (ec) co_return;
        // The first connection gets index 0 and the count becomes 1. Counting comes before the TLS
        // handshake, so a client that refuses the certificate is counted too.
        std::size_t index = (*accepted)++;
        asio::co_spawn(acceptor->get_executor(), serve(std::move(socket), handler, tls, index),
                       asio::detached);
    }
}

bool write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

bool run_command(const std::string& command) {
    // The command's output is discarded; a failure reports only the command line.
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status != 0) ADD_FAILURE() << "command failed: " << command;
    return status == 0;
}

}  // namespace

TestServer::TestServer(asio::io_context& io, ConnHandler handler, std::shared_ptr<asio::ssl::context> tls)
    : acceptor_(std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
      accepted_(std::make_shared<std::size_t>(0)),
      tls_(tls != nullptr) {
    // Port 0 lets the system choose a free one. The acceptor is already listening, so url() is
    // valid at once and early connections wait in the backlog until the event loop runs.
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io, accept_loop(acceptor_, std::move(handler), std::move(tls), accepted_), asio::detached);
}

TestServer::~TestServer() {
    boost::system::error_code ignored;
    // Closing makes the pending accept fail, which ends accept_loop. Handlers already running are
    // not stopped by it.
    acceptor_->close(ignored);
}

std::string TestServer::url(std::string_view path, std::string_view host) const {
    return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", host, port_, path);
}

// Each extra header must bring its own line end, since only the blank line before the body is
// added here.
std::string raw_response(unsigned status, std::string_view extra_headers, std::string_view body) {
    // The reason phrase is deliberately not the standard one.
    return fmt::format("HTTP/1.1 {} Whatever\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(),
                       extra_headers, body);
}

ConnHandler answer_each(std::function<std::string(const ServerRequest&)> respond) {
    return [respond](ServerConn& conn) -> asio::awaitable<void> {
        for (;;) {
            auto request = co_await conn.read_request();
            if (!request) co_return;
            std::string reply = respond(*request);
            if (!co_await conn.write(reply)) co_return;
        }
    };
}

unsigned short closed_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The acceptor is destroyed on return, so nothing listens on the port any more and nothing
    // reserves it.
    return acceptor.local_endpoint().port();
}

std::optional<TestCertificates> make_test_certificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gatrix-client-tls-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    if (!mkdtemp(pattern.data())) {
        ADD_FAILURE() << "cannot create a temporary directory";
        return std::nullopt;
    }
    TestCertificates c;
    c.dir = pattern;
    c.ca = c.dir / "ca.pem";
    c.good_cert = c.dir / "good.pem";
    c.good_key = c.dir / "good.key";
    c.wrong_cert = c.dir / "wrong.pem";
    c.wrong_key = c.dir / "wrong.key";
    const std::string d = c.dir.string();
    // With -nodes the keys are stored unencrypted, so the server can load them without a
    // passphrase.
    const std::string ec_key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

    bool ok =
        write_file(c.dir / "ca.cnf",
                   "[req]\ndistinguished_name=dn\nx509_extensions=ext\nprompt=no\n[dn]\nCN=Gatrix Test CA\n"
                   "[ext]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                   "subjectKeyIdentifier=hash\n") &&
        run_command(fmt::format("openssl req -x509 -config {0}/ca.cnf {1} -keyout {0}/ca.key -out {0}/ca.pem "
                                "-days 2",
                                d, ec_key));
    struct Leaf {
        std::string_view name, names;
    };
    // Both certificates are signed by the same CA. The "wrong" one names only wrong.invalid, so a
    // client that trusts the CA can reject it only by comparing the host name.
    for (const Leaf& leaf :
         {Leaf{"good", "IP:127.0.0.1,DNS:localhost"}, Leaf{"wrong", "DNS:wrong.invalid"}}) {
        // Each step needs the files of the one before: configuration, extensions, key and signing
        // request, then the signature. After a failure the && chain skips everything that follows.
        ok = ok &&
             write_file(c.dir / fmt::format("{}.cnf", leaf.name),
                        "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=Gatrix Test Server\n") &&
             write_file(
                 c.dir / fmt::format("{}.ext", leaf.name),
                 fmt::format("subjectAltName={}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n",
                             leaf.names)) &&
             run_command(
                 fmt::format("openssl req -new -config {0}/{1}.cnf {2} -keyout {0}/{1}.key -out {0}/{1}.csr",
                             d, leaf.name, ec_key)) &&
             run_command(fmt::format("openssl x509 -req -in {0}/{1}.csr -CA {0}/ca.pem -CAkey {0}/ca.key "
                                     "-CAcreateserial -days 2 -extfile {0}/{1}.ext -out {0}/{1}.pem",
                                     d, leaf.name));
    }
    if (!ok) return std::nullopt;
    return c;
}

std::shared_ptr<asio::ssl::context> server_tls_context(const std::filesystem::path& cert,
                                                       const std::filesystem::path& key) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    // These loaders throw when a file is missing or unreadable.
    context->use_certificate_chain_file(cert.string());
    context->use_private_key_file(key.string(), asio::ssl::context::pem);
    return context;
}

}  // namespace gatrix::http::fake
