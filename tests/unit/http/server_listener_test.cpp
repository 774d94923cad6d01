// The listener: binding, and accepting when the process runs out of file descriptors.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "log/log.hpp"
#include "server_test_support.hpp"

// AddressSanitizer and UndefinedBehaviorSanitizer probe memory through a pipe of their own:
// starved of descriptors, they report faults that are not there.
#if defined(__SANITIZE_ADDRESS__)
#define GATRIX_STARVES_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define GATRIX_STARVES_SANITIZER 1
#endif
#endif

namespace gatrix::http::server_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ServerListener, BindsLoopbackOnBothFamiliesAndRefusesAPortInUse) {
    asio::io_context io;
    auto v4 = Listener::bind(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(v4);
    const auto port = v4->local_endpoint().port();
    EXPECT_NE(port, 0);

    auto again = Listener::bind(io.get_executor(), {asio::ip::address_v4::loopback(), port});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().os_code(), EADDRINUSE);
    EXPECT_EQ(again.error().kind(), "AddrInUse");

    auto v6 = Listener::bind(io.get_executor(), {asio::ip::address_v6::loopback(), 0});
    if (!v6 && v6.error().os_code() == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(v6) << v6.error().display();
    EXPECT_TRUE(v6->local_endpoint().address().is_v6());
}

std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator{}));
}

TEST(ServerListener, RunningOutOfDescriptorsPausesAcceptingAndRecovers) {
#ifdef GATRIX_STARVES_SANITIZER
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    std::mutex lines_mutex;
    std::vector<std::string> warnings;
    log::set_test_sink(
        [&](log::Level level, std::string_view, std::string_view message) {
            std::lock_guard lock(lines_mutex);
            if (level == log::Level::Warn) warnings.emplace_back(message);
        },
        "warn");
    RunningServer server(echo_handler());

    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = open_descriptors() + 6;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Clients and the connections the server accepts share the few descriptors left: the
    // clients past them wait in the backlog while accepting fails.
    std::vector<std::unique_ptr<RawClient>> clients;
    try {
        for (int i = 0; i < 12; ++i) clients.push_back(std::make_unique<RawClient>(server.port()));
    } catch (const std::exception&) {
        // our own socket() failed: the limit is reached
    }
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    {
        std::lock_guard lock(lines_mutex);
        ASSERT_FALSE(warnings.empty());
        EXPECT_TRUE(warnings.front().starts_with("Accepting paused: ")) << warnings.front();
    }
    clients.clear();

    RawClient after(server.port());
    ASSERT_TRUE(after.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto response = read_response(after);
    log::set_test_sink({});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
}

}  // namespace
}  // namespace gatrix::http::server_test
