// https through OpenSSL: the certificate is verified against the CA store and must name the
// host. A throw-away CA is trusted through SSL_CERT_FILE for these tests only.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "client_test_server.hpp"
#include "http/client.hpp"

namespace gatrix::http {
namespace {

namespace asio = boost::asio;
using fake::ServerRequest;
using fake::TestServer;

class HttpClientTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificates_ = fake::make_test_certificates(); }
    static void TearDownTestSuite() {
        if (certificates_) std::filesystem::remove_all(certificates_->dir);
        certificates_.reset();
    }

    // Trusts the test CA (when `trust`) on top of the system's while it lives. The client reads
    // the CA store when it makes its first TLS connection, so this must outlive that request.
    struct TrustTestCa {
        explicit TrustTestCa(bool trust) {
            if (trust) setenv("SSL_CERT_FILE", certificates_->ca.c_str(), 1);
        }
        ~TrustTestCa() { unsetenv("SSL_CERT_FILE"); }
    };

    static inline std::optional<fake::TestCertificates> certificates_;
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
        const auto& cert = c.wrong_host_certificate ? certificates_->wrong_cert : certificates_->good_cert;
        const auto& key = c.wrong_host_certificate ? certificates_->wrong_key : certificates_->good_key;
        TestServer server(io, fake::answer_each([](const ServerRequest& request) {
                              return fake::raw_response(200, "", "secure " + request.body());
                          }),
                          fake::server_tls_context(cert, key));
        TrustTestCa trust(c.trust_test_ca);
        auto client = Client::create(ClientOptions{}).value();
        const std::string url = server.url("/v1/chat/completions", c.host);
        fake::run(io, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 2; ++i) {
                auto response = co_await client.post(url, {}, "hi");
                if (!c.failure_part.empty()) {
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
                auto body = co_await response->read_all();
                EXPECT_EQ(body.value_or("<error>"), "secure hi");
            }
        });
        // Both successful requests share one TLS connection; failures are not retried.
        EXPECT_EQ(server.accepted(), c.failure_part.empty() ? 1u : 2u);
    }
}

}  // namespace
}  // namespace gatrix::http
