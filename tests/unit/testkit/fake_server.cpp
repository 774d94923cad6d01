#include "testkit/fake_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>

namespace gatrix::testkit {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The request line and headers of `head` (which ends in the blank line); false when malformed.
bool parse_head(ReceivedRequest& request) {
    std::string_view rest = request.head;
    std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    const std::size_t first = line.find(' ');
    const std::size_t second = line.rfind(' ');
    if (first == std::string_view::npos || second == first) return false;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    rest.remove_prefix(end + 2);
    while ((end = rest.find("\r\n")) != 0 && end != std::string_view::npos) {
        const std::string_view field = rest.substr(0, end);
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos) return false;
        request.headers.emplace_back(field.substr(0, colon), trimmed(field.substr(colon + 1)));
        rest.remove_prefix(end + 2);
    }
    return true;
}

template <class Stream>
class StreamConn : public ServerConn {
public:
    template <class... Args>
    explicit StreamConn(std::shared_ptr<RequestLog> log, Args&&... args)
        : stream_(std::forward<Args>(args)...), log_(std::move(log)) {}

    Stream& stream() { return stream_; }

    asio::awaitable<std::optional<ReceivedRequest>> read_request() override {
        std::size_t head_end;
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!co_await read_more()) co_return std::nullopt;
        ReceivedRequest request;
        request.head = buffer_.substr(0, head_end + 4);
        buffer_.erase(0, head_end + 4);
        if (!parse_head(request)) co_return std::nullopt;
        const auto encoding = request.header("transfer-encoding");
        if (encoding && same_name(*encoding, "chunked")) {
            if (!co_await read_chunked(request.body)) co_return std::nullopt;
        } else {
            std::size_t length = 0;
            if (const auto value = request.header("content-length")) {
                const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
                if (ec != std::errc() || end != value->data() + value->size()) co_return std::nullopt;
            }
            while (buffer_.size() < length)
                if (!co_await read_more()) co_return std::nullopt;
            request.body = buffer_.substr(0, length);
            buffer_.erase(0, length);
        }
        log_->add(request);
        co_return request;
    }

    asio::awaitable<bool> write(std::string_view bytes) override {
        auto [ec, n] =
            co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), use_tuple);
        co_return !ec;
    }

    asio::awaitable<bool> wait_closed(std::chrono::milliseconds limit) override {
        auto& lowest = beast::get_lowest_layer(stream_);
        lowest.expires_after(limit);
        char sink[4096];
        for (;;) {
            auto [ec, n] = co_await stream_.async_read_some(asio::buffer(sink), use_tuple);
            if (ec) {
                lowest.expires_never();
                co_return ec != beast::error::timeout;
            }
        }
    }

    void send_and_shut_down(std::string_view bytes) override {
        boost::system::error_code ignored;
        asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ignored);
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

private:
    asio::awaitable<bool> read_more() {
        char chunk[65536];
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec || n == 0) co_return false;
        buffer_.append(chunk, n);
        co_return true;
    }

    // A chunked body into `body`, through the last chunk and the trailers.
    asio::awaitable<bool> read_chunked(std::string& body) {
        for (;;) {
            std::size_t line_end;
            while ((line_end = buffer_.find("\r\n")) == std::string::npos)
                if (!co_await read_more()) co_return false;
            std::size_t size = 0;
            const auto [end, ec] = std::from_chars(buffer_.data(), buffer_.data() + line_end, size, 16);
            if (ec != std::errc()) co_return false;
            (void)end;  // chunk extensions are ignored
            if (size == 0) {
                buffer_.erase(0, line_end + 2);
                std::size_t trailers_end;
                while ((trailers_end = buffer_.find("\r\n")) != 0) {
                    if (trailers_end == std::string::npos) {
                        if (!co_await read_more()) co_return false;
                    } else {
                        buffer_.erase(0, trailers_end + 2);
                    }
                }
                buffer_.erase(0, 2);
                co_return true;
            }
            while (buffer_.size() < line_end + 2 + size + 2)
                if (!co_await read_more()) co_return false;
            body.append(buffer_, line_end + 2, size);
            buffer_.erase(0, line_end + 2 + size + 2);
        }
    }

    Stream stream_;
    std::shared_ptr<RequestLog> log_;
    std::string buffer_;
};

asio::awaitable<void> serve(tcp::socket socket, ConnHandler handler, std::shared_ptr<asio::ssl::context> tls,
                            std::shared_ptr<RequestLog> log, std::size_t index) {
    if (tls) {
        StreamConn<beast::ssl_stream<beast::tcp_stream>> conn(std::move(log), std::move(socket), *tls);
        conn.index = index;
        auto [ec] = co_await conn.stream().async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (ec) co_return;  // the client refused the certificate
        co_await handler(conn);
    } else {
        StreamConn<beast::tcp_stream> conn(std::move(log), std::move(socket));
        conn.index = index;
        co_await handler(conn);
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, ConnHandler handler,
                                  std::shared_ptr<asio::ssl::context> tls,
                                  std::shared_ptr<std::atomic<std::size_t>> accepted,
                                  std::shared_ptr<RequestLog> log) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
        if (ec) co_return;
        const std::size_t index = (*accepted)++;
        asio::co_spawn(acceptor->get_executor(), serve(std::move(socket), handler, tls, log, index),
                       asio::detached);
    }
}

bool write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

bool run_command(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status != 0) ADD_FAILURE() << "command failed: " << command;
    return status == 0;
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return std::nullopt;
}

void RequestLog::add(ReceivedRequest request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    arrived_.notify_all();
}

std::vector<ReceivedRequest> RequestLog::all() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool RequestLog::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

ConnHandler scripted(Responder respond, AfterAnswer after) {
    return [respond = std::move(respond), after](ServerConn& conn) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (auto request = co_await conn.read_request()) {
            const std::optional<Script> script = respond(*request);
            if (!script) {
                co_await conn.wait_closed(std::chrono::hours(24));
                co_return;
            }
            for (const Piece& piece : *script) {
                if (piece.delay.count() > 0) {
                    timer.expires_after(piece.delay);
                    co_await timer.async_wait(use_tuple);
                }
                if (!co_await conn.write(piece.bytes)) co_return;
            }
            if (after == AfterAnswer::Close) co_return;
        }
    };
}

ConnHandler answer_each(std::function<std::string(const ReceivedRequest&)> respond) {
    return scripted(
        [respond = std::move(respond)](const ReceivedRequest& request) -> std::optional<Script> {
            return Script{Piece{respond(request)}};
        },
        AfterAnswer::KeepOpen);
}

ConnHandler answer_all(std::optional<std::string> bytes) {
    return scripted(
        [bytes = std::move(bytes)](const ReceivedRequest&) -> std::optional<Script> {
            if (!bytes) return std::nullopt;
            return Script{Piece{*bytes}};
        },
        AfterAnswer::KeepOpen);
}

FakeServer::FakeServer(asio::io_context& io, ConnHandler handler, std::shared_ptr<asio::ssl::context> tls) {
    start(io, std::move(handler), std::move(tls));
}

FakeServer::FakeServer(ConnHandler handler, std::shared_ptr<asio::ssl::context> tls)
    : own_io_(std::make_unique<asio::io_context>(1)) {
    start(*own_io_, std::move(handler), std::move(tls));
    own_thread_ = std::thread([&io = *own_io_] {
        auto work = asio::make_work_guard(io);
        io.run();
    });
}

void FakeServer::start(asio::io_context& io, ConnHandler handler, std::shared_ptr<asio::ssl::context> tls) {
    acceptor_ = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    accepted_ = std::make_shared<std::atomic<std::size_t>>(0);
    log_ = std::make_shared<RequestLog>();
    tls_ = tls != nullptr;
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io, accept_loop(acceptor_, std::move(handler), std::move(tls), accepted_, log_),
                   asio::detached);
}

FakeServer::~FakeServer() {
    if (own_io_) {
        // The loop's own thread is the only one touching the acceptor and the connections:
        // stop it first; destroying the loop then ends every connection it still holds.
        own_io_->stop();
        own_thread_.join();
        acceptor_.reset();
        own_io_.reset();
        return;
    }
    boost::system::error_code ignored;
    acceptor_->close(ignored);
}

std::string FakeServer::url(std::string_view path, std::string_view host) const {
    return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", host, port_, path);
}

std::size_t FakeServer::accepted() const {
    return *accepted_;
}

std::string response(unsigned status, std::string_view headers, std::string_view body,
                     std::string_view reason) {
    return fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: {}\r\n\r\n{}", status, reason, headers,
                       body.size(), body);
}

std::string content_type(std::string_view type) {
    return fmt::format("Content-Type: {}\r\n", type);
}

std::string chunked_head(unsigned status, std::string_view headers) {
    return fmt::format("HTTP/1.1 {} Whatever\r\n{}Transfer-Encoding: chunked\r\n\r\n", status, headers);
}

std::string chunk(std::string_view data) {
    return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

std::string closed_url(std::string_view path) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return fmt::format("http://127.0.0.1:{}{}", acceptor.local_endpoint().port(), path);
}

std::optional<TestCertificates> make_test_certificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gatrix-client-tls-XXXXXX").string();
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
    for (const Leaf& leaf :
         {Leaf{"good", "IP:127.0.0.1,DNS:localhost"}, Leaf{"wrong", "DNS:wrong.invalid"}}) {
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
    context->use_certificate_chain_file(cert.string());
    context->use_private_key_file(key.string(), asio::ssl::context::pem);
    return context;
}

}  // namespace gatrix::testkit
