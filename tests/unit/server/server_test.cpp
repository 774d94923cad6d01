#include "server/server.hpp"

#include <gtest/gtest.h>

#include "server_test_support.hpp"

namespace gatrix::server {
namespace {

using namespace testing;

TEST(Server, BindTextsThatAreNotSocketAddressesAreConfigurationErrors) {
    for (std::string_view bind : {"localhost:8080", "127.0.0.1", "[::1]:99999"}) {
        SCOPED_TRACE(bind);
        auto config = test_config();
        config.server.bind = std::string(bind);
        auto server = Server::create(std::move(config));
        ASSERT_FALSE(server.has_value());
        EXPECT_EQ(server.error().debug(),
                  R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
        EXPECT_EQ(server.error().display(),
                  "Configuration error: Invalid configuration: Invalid bind address: invalid socket address "
                  "syntax");
    }
}

TEST(Server, AnAddressInUseFailsAfterTheStartingLine) {
    // Hold a port so that the server cannot have it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const unsigned short port = holder.local_endpoint().port();

    auto config = test_config();
    config.server.bind = fmt::format("127.0.0.1:{}", port);
    auto server = Server::create(std::move(config));
    ASSERT_TRUE(server.has_value()) << server.error().debug();

    LogCapture logs(testkit::only("gatrix::server"));
    std::optional<Error> ended = run([&]() -> boost::asio::awaitable<std::optional<Error>> {
        auto executor = co_await boost::asio::this_coro::executor;
        std::optional<Error> e = co_await server->run(executor);
        co_return e;
    }());

    ASSERT_TRUE(ended.has_value());
    const Error& failure = *ended;
    EXPECT_EQ(failure.kind(), ErrorKind::Io);
    ASSERT_NE(failure.io_error(), nullptr);
    EXPECT_EQ(failure.io_error()->os_code(), EADDRINUSE);
    const auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().message, fmt::format("Starting GATRIX proxy server on 127.0.0.1:{}", port));
}

}  // namespace
}  // namespace gatrix::server
