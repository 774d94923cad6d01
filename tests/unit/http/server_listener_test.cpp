// The listener: binding, and accepting when the process runs out of file descriptors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "log/log.hpp"
#include "server_test_support.hpp"
#include "testkit/log_capture.hpp"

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
using testkit::LogCapture;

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
    LogCapture log("gatrix::http=info,off");
    const auto messages_at = [&](log::Level level) {
        std::vector<std::string> messages;
        for (const auto& line : log.at(level)) messages.push_back(line.message);
        return messages;
    };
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
    // Not ASSERT: the limit must be put back whatever happens.
    EXPECT_TRUE(log.wait_for(
        [](const testkit::LogLine& line) {
            return line.level == log::Level::Warn && line.message.starts_with("Accepting paused");
        },
        5s));
    // Long enough for several retries of the accept, each failing again. Only time passing brings
    // them: the listener paces its retries by a timer on the steady clock, not by the deadlines
    // that a manual clock moves.
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    {
        // One line for the whole pause, however many retries failed.
        const auto warnings = messages_at(log::Level::Warn);
        ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
        EXPECT_TRUE(
            warnings.front().starts_with("Accepting paused: Too many open files; new connections wait"))
            << warnings.front();
    }
    // With descriptors again, the clients that waited are taken, and the end of the pause says so.
    log.wait_for(
        [](const testkit::LogLine& line) {
            return line.level == log::Level::Info &&
                   line.message.starts_with("Accepting resumed after a pause of ");
        },
        5s);
    {
        const auto infos = messages_at(log::Level::Info);
        ASSERT_EQ(infos.size(), 1u) << ::testing::PrintToString(infos);
        EXPECT_THAT(infos.front(),
                    ::testing::MatchesRegex("Accepting resumed after a pause of [0-9]+\\.[0-9] s \\(Too many "
                                            "open files\\): [1-9][0-9]* connections waited and were "
                                            "taken, 0 left before their turn, at most [1-9][0-9]* "
                                            "queued at once"));
        EXPECT_EQ(messages_at(log::Level::Warn).size(), 1u);
    }
    clients.clear();

    RawClient after(server.port());
    ASSERT_TRUE(after.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto response = read_response(after);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
}

}  // namespace
}  // namespace gatrix::http::server_test
