// The console output against a terminal that does not read: standard output is pointed at a
// pipe that is already full.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "log/log.hpp"
#include "log/setup.hpp"

namespace gatrix::log {
namespace {

using namespace std::chrono;

// Points standard output at a full pipe while alive; `drain` reads everything written to it.
class StalledStdout {
public:
    StalledStdout() {
        EXPECT_EQ(::pipe(fds_), 0);
        const int flags = ::fcntl(fds_[1], F_GETFL);
        ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
        const std::string filler(4096, 'f');
        while (::write(fds_[1], filler.data(), filler.size()) > 0) {
        }
        ::fcntl(fds_[1], F_SETFL, flags);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fds_[1], STDOUT_FILENO);
    }
    ~StalledStdout() { restore(); }

    // Starts reading the pipe, as a terminal that is resumed.
    void resume() {
        reader_ = std::thread([this] {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0)
                text_.append(buffer, static_cast<size_t>(n));
        });
    }

    // Gives standard output back and returns what reached the pipe, without the filler.
    std::string restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            ::close(fds_[1]);
            saved_ = -1;
            if (reader_.joinable()) reader_.join();
            ::close(fds_[0]);
        }
        const auto start = text_.find_first_not_of('f');
        return start == std::string::npos ? std::string() : text_.substr(start);
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

TEST(Console, APausedTerminalNeverStallsTheLoggingThreadAndLosesNothingQueued) {
    ::setenv("NO_COLOR", "1", 1);
    StalledStdout out;
    auto guard = install(std::nullopt, "gatrix::console_probe=info", std::nullopt);
    ASSERT_TRUE(guard.has_value()) << guard.error();

    auto logged = std::async(std::launch::async, [] {
        for (int i = 0; i < 1000; ++i) GATRIX_INFO("gatrix::console_probe", "line {}", i);
    });
    const bool returned = logged.wait_for(seconds(3)) == std::future_status::ready;
    out.resume();
    logged.wait();
    EXPECT_TRUE(returned) << "logging waited for the terminal";

    EXPECT_TRUE(flush(seconds(5)));
    shutdown();
    GATRIX_INFO("gatrix::console_probe", "after shutdown");  // written at once, not lost
    const std::string text = out.restore();
    guard->reset();
    ::unsetenv("NO_COLOR");

    std::size_t at = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string line = fmt::format("gatrix::console_probe: line {}\n", i);
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << line;
    }
    EXPECT_NE(text.find(" INFO ThreadId("), std::string::npos);
    EXPECT_TRUE(text.ends_with("gatrix::console_probe: after shutdown\n")) << text.substr(text.size() - 200);
    EXPECT_EQ(dropped_console_lines(), 0u);
}

}  // namespace
}  // namespace gatrix::log
