#pragma once
// Test helpers for code that talks to the local LLM: a loopback HTTP/1.1 server that answers
// every request with one canned response (or never answers), a closed port, a way to run a
// coroutine to completion, and a log capture.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "testkit/loopback_server.hpp"

namespace gatrix::testkit {

// Answers every request with `response` on connections it keeps open; with std::nullopt it reads
// requests and never answers.
class FakeHttpServer : public LoopbackServer {
public:
    explicit FakeHttpServer(std::optional<std::string> response)
        : LoopbackServer(
              [answer = std::move(response)](const ReceivedRequest&) -> std::optional<Script> {
                  if (!answer) return std::nullopt;
                  return Script{Piece{*answer}};
              },
              AfterAnswer::KeepOpen) {}

    std::string url() const { return LoopbackServer::url("/v1/chat/completions"); }

    // A complete response with a Content-Length.
    static std::string response(unsigned status, std::string_view reason, std::string_view body,
                                std::string_view content_type = "application/json") {
        return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", status,
                           reason, content_type, body.size(), body);
    }
};

// A loopback URL on which nothing listens.
inline std::string closed_port_url() {
    return LoopbackServer::closed_url("/v1/chat/completions");
}

// Runs one coroutine until it completes and returns its result. Every call shares one
// io_context that is never destroyed: the HTTP client keeps idle connections bound to it in its
// pool, and they must not outlive their context when a client is destroyed later.
template <typename T>
T run(boost::asio::awaitable<T> task) {
    static auto* io = new boost::asio::io_context;
    io->restart();
    auto future = boost::asio::co_spawn(*io, std::move(task), boost::asio::use_future);
    io->run();
    return future.get();
}

// Runs `task` and cancels it once `after` has passed, as a request is cancelled when its client
// leaves. True when the task was still running then. (A named coroutine: g++ 12 fails on this
// inside a lambda.)
template <typename T>
boost::asio::awaitable<bool> abandon_after(boost::asio::awaitable<T> task, std::chrono::milliseconds after) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, after);
    auto [order, failure, result, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(task), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)failure;
    (void)result;
    (void)timer_error;
    co_return order[0] == 1;
}

struct LogLine {
    log::Level level;
    std::string target;
    std::string message;
};

// Captures every log line (all levels, all targets) while alive.
class LogCapture {
public:
    LogCapture() {
        log::set_test_sink([this](log::Level level, std::string_view target, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, std::string(target), std::string(message)});
        });
    }
    ~LogCapture() { log::set_test_sink({}); }

    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<LogLine> at(log::Level level) const {
        std::vector<LogLine> result;
        for (auto& line : lines()) {
            if (line.level == level) result.push_back(line);
        }
        return result;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace gatrix::testkit
