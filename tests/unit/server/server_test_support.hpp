#pragma once
// Helpers for the server tests: a loopback upstream that answers with scripted bytes, a shared
// state built from a configuration, a way to run a handler to completion, and a log capture.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/server.hpp"
#include "log/log.hpp"
#include "server/app_state.hpp"

namespace gatrix::server::testing {

struct UpstreamRequest {
    std::string head;  // request line and headers, blank line included
    std::string body;
};

// What the upstream sends back: pieces written in order, each after its delay; the connection
// is closed after the last piece.
struct Piece {
    std::string bytes;
    std::chrono::milliseconds delay{0};
};
using Script = std::vector<Piece>;

// Listens on 127.0.0.1 at a system-chosen port; every connection carries one request and gets
// the script that `respond` returns for it.
class FakeUpstream {
public:
    explicit FakeUpstream(std::function<Script(const UpstreamRequest&)> respond)
        : respond_(std::move(respond)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("fake upstream: cannot listen");
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~FakeUpstream() {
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

    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;

    std::string base_url() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

    std::vector<UpstreamRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    static std::string response(unsigned status, std::string_view body, std::string_view extra_headers = "",
                                std::string_view content_type = "application/json") {
        return fmt::format(
            "HTTP/1.1 {} X\r\nContent-Type: {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}",
            status, content_type, extra_headers, body.size(), body);
    }
    static std::string chunked_head(unsigned status) {
        return fmt::format(
            "HTTP/1.1 {} X\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: "
            "close\r\n\r\n",
            status);
    }
    static std::string chunk(std::string_view data) {
        return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
    }

private:
    bool wait_readable(int fd) const {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            const int n = ::poll(&p, 1, 20);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
        return false;
    }

    void accept_loop() {
        while (wait_readable(listener_)) {
            const int fd = ::accept(listener_, nullptr, nullptr);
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
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!read_some(fd, buffer)) return;
        UpstreamRequest request{buffer.substr(0, head_end + 4), {}};
        const std::size_t length = content_length(request.head);
        while (buffer.size() < head_end + 4 + length)
            if (!read_some(fd, buffer)) return;
        request.body = buffer.substr(head_end + 4, length);
        const Script script = respond_(request);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
        }
        for (const Piece& piece : script) {
            std::this_thread::sleep_for(piece.delay);
            if (stop_ || ::send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) return;
        }
    }

    bool read_some(int fd, std::string& buffer) const {
        if (!wait_readable(fd)) return false;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    static std::size_t content_length(std::string_view head) {
        std::string lower(head);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = lower.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
    }

    std::function<Script(const UpstreamRequest&)> respond_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> handlers_;
    std::vector<UpstreamRequest> requests_;
};

// A loopback base URL on which nothing listens.
inline std::string closed_base_url() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return fmt::format("http://127.0.0.1:{}/v1", ntohs(addr.sin_port));
}

// A configuration whose local LLM cannot be reached, so the keyword rules classify.
inline config::Config test_config(std::string upstream_url = closed_base_url()) {
    config::Config config;
    config.server.upstream_url = std::move(upstream_url);
    config.server.upstream_timeout_secs = 5;
    config.llm.endpoint = closed_base_url() + "/chat/completions";
    config.llm.timeout_secs = 5;
    return config;
}

inline std::shared_ptr<const AppState> make_state(config::Config config) {
    auto client =
        http::Client::create({.total_timeout = std::chrono::seconds(config.server.upstream_timeout_secs)});
    auto pipeline = pipeline::Pipeline::create(config);
    if (!client || !pipeline) throw std::runtime_error("cannot build the test state");
    return std::make_shared<const AppState>(std::move(config), std::move(*client), std::move(*pipeline));
}

inline http::Request make_request(std::string method, std::string path, http::Headers headers = {},
                                  std::string body = {}) {
    http::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.target = request.path;
    request.headers = std::move(headers);
    request.body = std::move(body);
    return request;
}

// Runs one coroutine until it completes. Every call shares one io_context, so sockets that a
// client keeps between calls stay valid; other work left on it does not keep the call waiting.
template <typename T>
T run(boost::asio::awaitable<T> task) {
    static boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (io.stopped()) io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
    }
    return future.get();
}

inline std::string header_value(const http::Headers& headers, std::string_view name) {
    const http::Header* h = http::find_header(headers, name);
    return h == nullptr ? std::string() : h->value;
}

inline std::size_t header_count(const http::Headers& headers, std::string_view name) {
    std::size_t n = 0;
    for (const auto& h : headers) n += http::iequals(h.name, name) ? 1 : 0;
    return n;
}

// Captures the log lines of one target while alive.
class LogCapture {
public:
    explicit LogCapture(std::string target = "gatrix::server") : target_(std::move(target)) {
        log::set_test_sink([this](log::Level level, std::string_view target, std::string_view message) {
            if (target != target_) return;
            std::lock_guard lock(mutex_);
            lines_.push_back({level, std::string(message)});
        });
    }
    ~LogCapture() { log::set_test_sink({}); }

    std::vector<std::pair<log::Level, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool has(log::Level level, std::string_view message) const {
        for (const auto& [l, m] : lines())
            if (l == level && m == message) return true;
        return false;
    }
    bool has_prefix(std::string_view prefix) const {
        for (const auto& line : lines())
            if (line.second.starts_with(prefix)) return true;
        return false;
    }

private:
    std::string target_;
    mutable std::mutex mutex_;
    std::vector<std::pair<log::Level, std::string>> lines_;
};

}  // namespace gatrix::server::testing
