#pragma once
// Helpers for the server tests: a loopback upstream that answers with scripted bytes, a shared
// state built from a configuration, a way to run a handler to completion, and a log capture.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/server.hpp"
#include "log/log.hpp"
#include "server/app_state.hpp"
#include "testkit/loopback_server.hpp"

namespace gatrix::server::testing {

using UpstreamRequest = testkit::ReceivedRequest;
using testkit::Piece;
using testkit::Script;

// Listens on 127.0.0.1 at a system-chosen port; every connection carries one request and gets
// the script that `respond` returns for it, then is closed.
class FakeUpstream : public testkit::LoopbackServer {
public:
    explicit FakeUpstream(std::function<Script(const UpstreamRequest&)> respond)
        : LoopbackServer(
              [respond = std::move(respond)](const UpstreamRequest& request) -> std::optional<Script> {
                  return respond(request);
              },
              testkit::AfterAnswer::Close) {}

    std::string base_url() const { return url("/v1"); }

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
};

// A loopback base URL on which nothing listens.
inline std::string closed_base_url() {
    return testkit::LoopbackServer::closed_url("/v1");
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
        http::Client::create({.total_timeout = http::timeout_from_secs(config.server.upstream_timeout_secs)});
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
