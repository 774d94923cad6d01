// https through OpenSSL: the certificate is verified against the CA store and must name the
// host. A throw-away CA is trusted through SSL_CERT_FILE for these tests only.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "testkit/fake_server.hpp"
#include "testkit/run.hpp"

namespace gatrix::http {
namespace {

namespace asio = boost::asio;
using testkit::FakeServer;
using testkit::ReceivedRequest;

// Runs real TLS exchanges between the HTTP client and an in-process server, checking which
// certificates the client accepts and how it reads answers once the handshake is done. The
// certificates are made once for the suite and shared by its tests through a static optional. Each
// table row then gets its own event loop, server and client, so neither a connection nor a loaded
// CA store carries over from one row to the next. The CA setting must be in place before the
// client's first request, and client and server coroutines take turns on the one loop that
// `testkit::run` drives.
class HttpClientTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificates_ = testkit::make_test_certificates(); }
    // The directory goes first, because its path lives inside the optional that is then reset. The
    // check covers a set-up that produced no certificates.
    static void TearDownTestSuite() {
        if (certificates_) std::filesystem::remove_all(certificates_->dir);
        certificates_.reset();
    }

    // Trusts the test CA (when `trust`) on top of the system's while it lives. The client reads
    // the CA store when it makes its first TLS connection, so this must outlive that request.
    struct TrustTestCa {
        // Reads `certificates_` without a check, so a test must have asserted that it holds a
        // value. The environment belongs to the whole process, so only one of these should live at
        // a time.
        explicit TrustTestCa(bool trust) {
            if (trust) setenv("SSL_CERT_FILE", certificates_->ca.c_str(), 1);
        }
        ~TrustTestCa() { unsetenv("SSL_CERT_FILE"); }
    };

    // Empty when set-up failed; each test asserts on it before using a path.
    static inline std::optional<testkit::TestCertificates> certificates_;
};

TEST_F(HttpClientTls, VerifiesTheChainAndTheHostName) {
    ASSERT_TRUE(certificates_.has_value());
    struct Case {
        std::string_view name;
        bool wrong_host_certificate;
        std::string_view host;
        bool trust_test_ca;
        std::string_view failure_part;  // empty when the request must succeed
    };
    // The wrong-host rows still trust the CA, so only the name can fail; the last row uses the
    // good certificate, so only the chain can.
    const Case cases[] = {
        {"IP address", false, "127.0.0.1", true, ""},
        {"host name", false, "localhost", true, ""},
        {"certificate for another host, by IP", true, "127.0.0.1", true, "mismatch"},
        {"certificate for another host, by name", true, "localhost", true, "hostname mismatch"},
        {"CA not trusted", false, "127.0.0.1", false, "certificate verify failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // Certificate and key are picked by the same flag because a TLS server needs the private
        // key that matches its certificate.
        const auto& cert = c.wrong_host_certificate ? certificates_->wrong_cert : certificates_->good_cert;
        const auto& key = c.wrong_host_certificate ? certificates_->wrong_key : certificates_->good_key;
        FakeServer server(io, testkit::answer_each([](const ReceivedRequest& request) {
                              return testkit::response(200, "", "secure " + request.body);
                          }),
                          testkit::server_tls_context(cert, key));
        // Declared before the client, so it is destroyed after it and covers both requests below.
        TrustTestCa trust(c.trust_test_ca);
        auto client = Client::create(ClientOptions{}).value();
        const std::string url = server.url("/v1/chat/completions", c.host);
        testkit::run(io, [&]() -> asio::awaitable<void> {
            // Two rounds make connection reuse visible: a kept connection leaves the accepted
            // count at 1, while two refused handshakes bring it to 2.
            for (int i = 0; i < 2; ++i) {
                auto response = co_await client.post(url, {}, "hi");
                if (!c.failure_part.empty()) {
                    // The ASSERT macros contain a plain `return`, which a coroutine does not
                    // allow, hence ADD_FAILURE followed by `co_return`.
                    if (response) {
                        ADD_FAILURE() << "an unverifiable server was accepted";
                        co_return;
                    }
                    EXPECT_NE(response.error().message.find(c.failure_part), std::string::npos)
                        << response.error().message;
                    EXPECT_NE(response.error().message.find(url), std::string::npos)
                        << response.error().message;
                    EXPECT_FALSE(response.error().timed_out);
                    continue;
                }
                if (!response) {
                    ADD_FAILURE() << response.error().message;
                    co_return;
                }
                // Reading to the end matters for the next round: an HTTP/1.1 connection can carry
                // another response only after this one is complete.
                auto body = co_await response->read_all();
                EXPECT_EQ(body.value_or("<error>"), "secure hi");
            }
        });
        // Both successful requests share one TLS connection; failures are not retried.
        EXPECT_EQ(server.accepted(), c.failure_part.empty() ? 1u : 2u);
    }
}

// Answers over TLS are read as over a plain connection: streamed and interim answers, and a body
// that ends with the connection, which many TLS servers close without a close_notify.
TEST_F(HttpClientTls, ReadsAnswersOfEveryShape) {
    ASSERT_TRUE(certificates_.has_value());
    using Write = std::function<asio::awaitable<void>(testkit::ServerConn&)>;
    struct Case {
        std::string_view name;
        Write answer;
        std::string_view body;          // expected when `failure_part` is empty
        std::string_view failure_part;  // of the body read's error
    };
    // The parts are captured by value since the returned function outlives this call. Awaiting
    // each write before the next keeps the bytes in order.
    const auto pieces = [](std::vector<std::string> parts) -> Write {
        return [parts](testkit::ServerConn& conn) -> asio::awaitable<void> {
            for (const auto& part : parts) co_await conn.write(part);
        };
    };
    const auto then_cut = [](std::string bytes) -> Write {
        // Nothing here suspends; the `co_return` is what makes the lambda a coroutine.
        return [bytes](testkit::ServerConn& conn) -> asio::awaitable<void> {
            conn.send_and_shut_down(bytes);
            co_return;
        };
    };
    // In the first row, chunks of 5 and 6 bytes join into the 11 of "hello world". The last two
    // rows both end early, but only the final one declares a length: 5 of 100 bytes is an error,
    // whereas without a length the end of the connection completes the body.
    const Case cases[] = {
        {"chunked body in pieces, head split",
         pieces({"HTTP/1.1 200 OK\r\nTransfer-", "Encoding: chunked\r\n\r\n5\r\nhello\r\n", "6\r\n world\r\n",
                 "0\r\n\r\n"}),
         "hello world", ""},
        {"interim answer first",
         pieces(
             {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", testkit::response(200, "", "after hints")}),
         "after hints", ""},
        {"body ending with the connection, no close_notify",
         then_cut("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end"), "to the end", ""},
        {"sized body cut short", then_cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"), "",
         "connection closed in the middle of the response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        FakeServer server(
            io,
            [&c](testkit::ServerConn& conn) -> asio::awaitable<void> {
                // The answer starts only after a readable request. `c` may be held by reference
                // because the table outlives the server.
                if (co_await conn.read_request()) co_await c.answer(conn);
                // Stays until the client hangs up or 5 s pass, so the handler does not finish
                // while the client may still be reading.
                co_await conn.wait_closed(std::chrono::seconds(5));
            },
            testkit::server_tls_context(certificates_->good_cert, certificates_->good_key));
        TrustTestCa trust(true);
        auto client = Client::create(ClientOptions{}).value();
        testkit::run(io, [&]() -> asio::awaitable<void> {
            auto response = co_await client.post(server.url("/v1/chat/completions"), {}, "hi");
            if (!response) {
                ADD_FAILURE() << response.error().message;
                co_return;
            }
            // Holds for every row: the 103 must not surface as the status, and the cut answer has
            // a complete head, so its failure shows up only in the body read.
            EXPECT_EQ(response->status(), 200u);
            auto body = co_await response->read_all();
            if (c.failure_part.empty()) {
                // The argument of `value_or` is evaluated even when a body exists, so the
                // conditional keeps `error()` from being called on a success.
                EXPECT_EQ(body.value_or("<error: " + (body ? "" : body.error().message) + ">"), c.body);
            } else {
                if (body) {
                    ADD_FAILURE() << "a cut body was read as whole: " << *body;
                    co_return;
                }
                EXPECT_NE(body.error().message.find(c.failure_part), std::string::npos)
                    << body.error().message;
            }
        });
    }
}

}  // namespace
}  // namespace gatrix::http
