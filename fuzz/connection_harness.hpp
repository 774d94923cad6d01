#pragma once
// What the connection fuzz targets share: the real router over an application state whose
// upstream and local LLM refuse connections at once, and one served connection per input over a
// local socket pair, driven to its end on a single-threaded io_context.
//
// Common checks: once the client has sent everything and half-closed, the connection ends by
// itself (the time-outs are set far beyond the wall-clock bound of one input, so an input that
// only a time-out would end is reported as a hang); when it has, no handler call is still running
// and no work is left queued; the transport logged no error (an exception escaped somewhere); and
// nothing leaks (LeakSanitizer).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "http/server_connection.hpp"
#include "log/log.hpp"
#include "pipeline/pipeline.hpp"
#include "server/app_state.hpp"
#include "server/router.hpp"

namespace gatrix::fuzz {

namespace asio = boost::asio;
using http::detail::Socket;

// Wall-clock bound on one input. Inputs take milliseconds; only a hang comes near it.
inline constexpr auto INPUT_BOUND = std::chrono::seconds(5);

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "connection harness: %s\n", what);
    std::abort();
}

// What one input produced.
struct Exchange {
    std::string answer;                // every byte the server sent, up to its close
    std::size_t answer_at_rest = 0;    // bytes received when the server had come to rest (settle)
    std::vector<std::string> methods;  // the requests the router received, in order
};

class ConnectionHarness {
public:
    // Built on first use and kept for the whole run (its io_context outlives the HTTP client).
    static ConnectionHarness& instance() {
        static ConnectionHarness* harness = new ConnectionHarness();
        return *harness;
    }

    // Serves one connection whose client sends `input`, then half-closes: at once, or (`settle`)
    // only once the server has nothing left to do, so that its answers go out before it sees the
    // end of the input. Reads everything the server sends until it closes.
    Exchange run(std::string_view input, bool settle) {
        Exchange exchange;
        methods_ = &exchange.methods;
        io_.restart();

        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair failed");
        const asio::generic::stream_protocol unix_stream(AF_UNIX, SOCK_STREAM);
        // The connection runs on a strand of its own, one of the ways the listener serves it.
        const asio::any_io_executor strand = asio::make_strand(io_);
        Socket server(strand);
        server.assign(unix_stream, fds[0]);
        Socket client(io_);
        client.assign(unix_stream, fds[1]);

        bool served = false;
        bool received = false;
        asio::co_spawn(strand, http::detail::serve_connection(std::move(server), context_),
                       [&served](std::exception_ptr) { served = true; });
        asio::co_spawn(io_, send(client, input, !settle), asio::detached);
        asio::co_spawn(io_, receive(client, exchange.answer),
                       [&received](std::exception_ptr) { received = true; });

        const auto deadline = std::chrono::steady_clock::now() + INPUT_BOUND;
        if (settle) {
            come_to_rest(deadline, served);
            exchange.answer_at_rest = exchange.answer.size();
            boost::system::error_code ignored;
            client.shutdown(Socket::shutdown_send, ignored);
            if (io_.stopped()) io_.restart();
        }
        io_.run_until(deadline);
        if (!served) fail("the connection was still open after the client had sent all and half-closed");
        if (!received) fail("the server's end was still open after the connection had ended");
        if (!io_.stopped()) fail("work was left queued after the connection had ended");
        if (in_flight_ != 0) fail("a handler call was still running after the connection had ended");
        if (!transport_error_.empty()) {
            std::fprintf(stderr, "transport error: %s\n", transport_error_.c_str());
            fail("the transport logged an error");
        }
        methods_ = nullptr;
        return exchange;
    }

private:
    ConnectionHarness() {
        // Every log line is formatted (its arguments are evaluated under the sanitizers); all are
        // dropped but the transport's errors, which only an escaped exception raises.
        log::set_test_sink(
            [this](log::Level level, std::string_view target, std::string_view message) {
                if (level == log::Level::Error && target == http::detail::LOG_TARGET)
                    transport_error_.assign(message);
            },
            "trace");

        // A TCP port that is bound but never listens: connecting to it is refused at once.
        refusing_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (refusing_ < 0 || ::bind(refusing_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(refusing_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail("cannot bind the refusing port");
        const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

        config::Config config;
        config.server.upstream_url = base + "/v1";
        config.server.upstream_timeout_secs = 2;
        config.llm.endpoint = base + "/v1/chat/completions";
        config.llm.timeout_secs = 2;
        if (!config::Config::validate(config)) fail("the configuration does not validate");
        auto pipeline = pipeline::Pipeline::create(config);
        if (!pipeline) fail("cannot build the pipeline");
        auto client = http::Client::create({.total_timeout = std::chrono::seconds(2)});
        if (!client) fail("cannot build the upstream client");
        state_ = std::make_shared<const server::AppState>(std::move(config), std::move(*client),
                                                          std::move(*pipeline));
        router_ = server::make_router(state_);

        http::ServerLimits limits;
        // Small enough that the fuzzer reaches the limits with short inputs.
        limits.max_header_bytes = 2048;
        limits.max_header_count = 32;
        limits.max_concurrent_streams = 8;
        // Far beyond INPUT_BOUND: see the top of this file.
        limits.head_timeout = std::chrono::minutes(10);
        limits.idle_timeout = std::chrono::minutes(10);
        context_ = std::make_shared<const http::detail::ServerContext>(http::detail::ServerContext{
            [this](http::Request request) { return record(this, std::move(request)); }, limits,
            std::make_shared<http::detail::Tracker>(),
            [this](const http::Request& request) { return record_at_once(request); }});
    }

    // The router's answers at once, with a note of each.
    std::optional<http::Response> record_at_once(const http::Request& request) {
        auto answer = server::answer_at_once(*state_, request);
        if (answer && methods_) methods_->push_back(request.method);
        return answer;
    }

    // The router, with a note of each call.
    static asio::awaitable<http::Response> record(ConnectionHarness* self, http::Request request) {
        if (self->methods_) self->methods_->push_back(request.method);
        ++self->in_flight_;
        struct Leave {
            int& count;
            ~Leave() { --count; }
        } leave{self->in_flight_};
        http::Response response = co_await self->router_(std::move(request));
        co_return response;
    }

    static asio::awaitable<void> send(Socket& client, std::string_view input, bool half_close) {
        auto [ec, n] = co_await asio::async_write(client, asio::buffer(input.data(), input.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)ec;
        (void)n;
        boost::system::error_code ignored;
        if (half_close) client.shutdown(Socket::shutdown_send, ignored);
    }

    static asio::awaitable<void> receive(Socket& client, std::string& answer) {
        std::array<char, 16 * 1024> buffer;
        for (;;) {
            auto [ec, n] =
                co_await client.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            answer.append(buffer.data(), n);
        }
    }

    // Runs what is ready until nothing is, a few rounds in a row (loopback I/O completes within
    // the system call that starts it, so an idle round means the server waits on the client).
    void come_to_rest(std::chrono::steady_clock::time_point deadline, const bool& served) {
        int idle_rounds = 0;
        while (idle_rounds < 3 && !served) {
            if (std::chrono::steady_clock::now() >= deadline) fail("the server never came to rest");
            if (io_.poll() == 0)
                ++idle_rounds;
            else
                idle_rounds = 0;
        }
    }

    asio::io_context io_{1};
    int refusing_ = -1;
    std::shared_ptr<const server::AppState> state_;
    http::Handler router_;
    std::shared_ptr<const http::detail::ServerContext> context_;
    std::vector<std::string>* methods_ = nullptr;
    int in_flight_ = 0;
    std::string transport_error_;
};

}  // namespace gatrix::fuzz
