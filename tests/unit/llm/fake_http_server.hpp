#pragma once
// Test helpers for code that talks to the local LLM: a loopback HTTP/1.1 server that answers
// every request with one canned response (or never answers), a closed port, a way to run a
// coroutine to completion, and a log capture.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"

namespace gatrix::testkit {

struct ReceivedRequest {
    std::string head;  // request line and headers, up to and including the blank line
    std::string body;
};

// Listens on 127.0.0.1 at a port chosen by the system. Keeps connections open (keep-alive) and
// answers each request with `response`; with std::nullopt it reads requests and never answers.
class FakeHttpServer {
public:
    explicit FakeHttpServer(std::optional<std::string> response) : response_(std::move(response)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("fake server: cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~FakeHttpServer() {
        stop_ = true;
        acceptor_.join();
        ::close(listener_);
        std::vector<std::thread> handlers;
        {
            std::lock_guard lock(mutex_);
            handlers.swap(handlers_);
        }
        for (auto& t : handlers) t.join();
    }

    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    unsigned short port() const { return port_; }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/v1/chat/completions", port_); }

    std::vector<ReceivedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // A complete response with a Content-Length.
    static std::string response(unsigned status, std::string_view reason, std::string_view body,
                                std::string_view content_type = "application/json") {
        return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", status,
                           reason, content_type, body.size(), body);
    }

private:
    // Waits for `fd` to become readable, giving up when the server stops.
    bool wait_readable(int fd) const {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            int n = ::poll(&p, 1, 20);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
        return false;
    }

    void accept_loop() {
        while (wait_readable(listener_)) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            handlers_.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }

    void serve(int fd) {
        std::string buffer;
        for (;;) {
            std::size_t head_end;
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (!read_some(fd, buffer)) return;
            }
            ReceivedRequest request{buffer.substr(0, head_end + 4), {}};
            const std::size_t length = content_length(request.head);
            while (buffer.size() < head_end + 4 + length) {
                if (!read_some(fd, buffer)) return;
            }
            request.body = buffer.substr(head_end + 4, length);
            buffer.erase(0, head_end + 4 + length);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(request));
            }
            if (!response_) {
                while (read_some(fd, buffer)) {
                }
                return;
            }
            if (::send(fd, response_->data(), response_->size(), MSG_NOSIGNAL) < 0) return;
        }
    }

    bool read_some(int fd, std::string& buffer) const {
        if (!wait_readable(fd)) return false;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    static std::size_t content_length(std::string_view head) {
        std::string lower(head);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = lower.find("\r\ncontent-length:");
        if (at == std::string::npos) return 0;
        return std::stoul(lower.substr(at + 17));
    }

    std::optional<std::string> response_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> handlers_;
    std::vector<ReceivedRequest> requests_;
};

// A loopback URL on which nothing listens: a port the system handed out and that was let go.
inline std::string closed_port_url() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return fmt::format("http://127.0.0.1:{}/v1/chat/completions", ntohs(addr.sin_port));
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
