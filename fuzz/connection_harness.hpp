#pragma once
// What the connection fuzz targets share: the real router over an application state, one served
// connection per input over a local socket pair, driven to its end on a single-threaded
// io_context, and a fuzzed upstream and local model (fake_peer.hpp) on a loopback port.
//
// An input is a settings byte (SETTING_* below: which configuration and limits serve it), then
// what the client sends, then optionally what the upstream and the local model answer:
//   <client bytes> [UPSTREAM_MARK <answer> [NEXT_MARK <answer>]...] [LLM_MARK <answer>...]
// The client's bytes are written in the pieces PAUSE_MARK separates, the server coming to rest
// after each, so that a request may arrive on an idle connection; the answers likewise (with a
// few turns of the event loop between pieces, or WAIT_TIME after WAIT_MARK, so that an answer
// comes late). A role without answers closes its connections unanswered.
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
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "fake_peer.hpp"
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

inline constexpr std::string_view UPSTREAM_MARK = "\n#upstream\n";
inline constexpr std::string_view LLM_MARK = "\n#llm\n";
inline constexpr std::string_view NEXT_MARK = "\n#next\n";

// The settings byte. Each bit turns on a road or a limit that the defaults leave out of reach.
// passthrough.other-paths, and passthrough.models: upstream.
inline constexpr std::uint8_t SETTING_RELAY_OTHER_PATHS = 0x01;
inline constexpr std::uint8_t SETTING_PREPROCESS_STREAMS = 0x02;   // server.preprocess-streams
inline constexpr std::uint8_t SETTING_LOCAL_MODEL_ANSWERS = 0x04;  // routing.local-answers: llm
inline constexpr std::uint8_t SETTING_PASSTHROUGH_HEADERS = 0x08;  // passthrough header lists
// A 1 KiB body limit and budgets that short inputs exceed (listing, text lines, the model's
// context, local answers), tool results shortened too.
inline constexpr std::uint8_t SETTING_SMALL_LIMITS = 0x10;
// An idle HTTP/1.1 connection gives back its buffers at once instead of after a while.
inline constexpr std::uint8_t SETTING_SETTLE_AT_ONCE = 0x20;
// The wait for a next request (and for a client that takes no bytes) expires at once: the
// connection may then be cut in the middle of an answer.
inline constexpr std::uint8_t SETTING_IDLE_EXPIRES = 0x40;
// The client half-closes only once the server has come to rest (its answers are out), instead of
// as soon as it has written everything (the connection then ends while requests are answered).
inline constexpr std::uint8_t SETTING_HALF_CLOSE_AT_REST = 0x80;

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "connection harness: %s\n", what);
    std::abort();
}

// One input, taken apart.
struct Input {
    std::uint8_t settings = 0;
    std::string_view lead;                  // sent first, in the same piece as the first one
    std::vector<std::string_view> pieces;   // what the client sends, piece by piece
    std::vector<FakePeer::Answer> upstream;
    std::vector<FakePeer::Answer> llm;

    // `text` is everything after the settings byte (and after a target's own mode bytes).
    static Input parse(std::uint8_t settings, std::string_view text) {
        Input input;
        input.settings = settings;
        const auto cut = [&text](std::string_view mark) -> std::optional<std::string_view> {
            const std::size_t at = text.find(mark);
            if (at == std::string_view::npos) return std::nullopt;
            const std::string_view tail = text.substr(at + mark.size());
            text = text.substr(0, at);
            return tail;
        };
        const auto answers = [](std::string_view section) {
            std::vector<FakePeer::Answer> out;
            for (std::string_view answer : split_at(section, NEXT_MARK))
                out.push_back({pieces_of(answer), false});
            return out;
        };
        if (auto llm = cut(LLM_MARK)) input.llm = answers(*llm);
        if (auto upstream = cut(UPSTREAM_MARK)) input.upstream = answers(*upstream);
        input.pieces = split_at(text, PAUSE_MARK);
        return input;
    }

    bool half_close_at_rest() const { return settings & SETTING_HALF_CLOSE_AT_REST; }
    // Whether the server's last answer may end early: when the idle time-out may cut it, or when
    // it may relay a stream that the upstream or the local model breaks off (the client's
    // response is then aborted, not finished).
    bool may_be_cut() const { return (settings & SETTING_IDLE_EXPIRES) || !upstream.empty() || !llm.empty(); }
};

// What one input produced.
struct Exchange {
    std::string answer;                // every byte the server sent, up to its close
    std::size_t answer_at_rest = 0;    // bytes received when the server had come to rest at the end
    std::vector<std::string> methods;  // the requests the router received, in order
};

class ConnectionHarness {
public:
    // Built on first use and kept for the whole run (its io_context outlives the HTTP clients).
    static ConnectionHarness& instance() {
        static ConnectionHarness* harness = new ConnectionHarness();
        return *harness;
    }

    // Serves one connection whose client sends the input's pieces and then half-closes. Reads
    // everything the server sends until it closes.
    Exchange run(const Input& input) {
        Exchange exchange;
        methods_ = &exchange.methods;
        Variant& variant = variant_for(input.settings);
        io_.restart();
        peer_.start({{"/up/", input.upstream}, {"/llm/", input.llm}});

        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair failed");
        const asio::generic::stream_protocol unix_stream(AF_UNIX, SOCK_STREAM);
        // The connection runs on its event loop's own executor, as the listener serves it.
        Socket server(io_.get_executor());
        server.assign(unix_stream, fds[0]);
        Socket client(io_);
        client.assign(unix_stream, fds[1]);

        bool served = false;
        bool received = false;
        asio::co_spawn(io_, http::detail::serve_connection(std::move(server), variant.context),
                       [this, &served](std::exception_ptr) {
                           served = true;
                           // Nothing of this input may still be waiting on the fake peer.
                           peer_.stop();
                       });
        asio::co_spawn(io_, receive(client, exchange.answer),
                       [&received](std::exception_ptr) { received = true; });

        const auto deadline = std::chrono::steady_clock::now() + INPUT_BOUND;
        const bool at_rest = input.half_close_at_rest();
        std::string first(input.lead);
        if (!input.pieces.empty()) first.append(input.pieces[0]);
        Sender sender{client, input.pieces, first, !at_rest};
        sender.release(1);
        // After each piece the server comes to rest before the next is let go; one that has
        // ended the connection gets no more.
        for (std::size_t i = 1; i < input.pieces.size() && !served; ++i) {
            come_to_rest(deadline, served);
            sender.release(i + 1);
        }
        if (at_rest) {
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
    // One configuration and its limits, built on first use.
    struct Variant {
        std::shared_ptr<const server::AppState> state;
        http::Handler router;
        std::shared_ptr<const http::detail::ServerContext> context;
    };

    ConnectionHarness() {
        // Every log line is formatted (its arguments are evaluated under the sanitizers); all are
        // dropped but the transport's errors, which only an escaped exception raises.
        log::set_test_sink(
            [this](log::Level level, std::string_view target, std::string_view message) {
                if (level == log::Level::Error && target == http::detail::LOG_TARGET)
                    transport_error_.assign(message);
            },
            "trace");
    }

    Variant& variant_for(std::uint8_t settings) {
        // The bits that only the harness itself reads do not make a variant of their own.
        const std::uint8_t key = settings & static_cast<std::uint8_t>(~SETTING_HALF_CLOSE_AT_REST);
        auto found = variants_.find(key);
        if (found != variants_.end()) return found->second;

        config::Config config;
        config.server.upstream_url = peer_.base_url() + "/up/v1";
        config.server.anthropic_upstream_url = peer_.base_url() + "/up/anthropic/v1";
        config.server.upstream_timeout_secs = 2;
        config.llm.endpoint = peer_.base_url() + "/llm/v1/chat/completions";
        config.llm.timeout_secs = 2;
        config.server.preprocess_streams = key & SETTING_PREPROCESS_STREAMS;
        if (key & SETTING_RELAY_OTHER_PATHS) {
            config.passthrough.other_paths = true;
            config.passthrough.models = "upstream";
        }
        if (key & SETTING_LOCAL_MODEL_ANSWERS) config.routing.local_answers = "llm";
        if (key & SETTING_PASSTHROUGH_HEADERS) {
            config.passthrough.request_headers = {"openai-organization", "x-trace"};
            config.passthrough.response_headers = {"x-ratelimit-*", "x-request-id"};
        }
        http::ServerLimits limits;
        if (key & SETTING_SMALL_LIMITS) {
            config.server.max_request_bytes = 1024;
            config.server.sanitize_tools = true;
            config.llm.max_context = 300;
            config.llm.max_concurrent = 1;
            config.routing.local_max_user_bytes = 40;
            config.text_compression.max_files_in_listing = 3;
            config.text_compression.max_text_lines = 4;
            config.text_compression.tool_results = true;
        }
        if (!config::Config::validate(config)) fail("the configuration does not validate");
        limits.max_body_bytes = config.server.max_request_bytes;
        // Small enough that the fuzzer reaches the limits with short inputs.
        limits.max_header_bytes = 2048;
        limits.max_header_count = 32;
        limits.max_concurrent_streams = 8;
        // Far beyond INPUT_BOUND: see the top of this file.
        limits.head_timeout = std::chrono::minutes(10);
        limits.idle_timeout = std::chrono::minutes(10);
        if (key & SETTING_SETTLE_AT_ONCE) limits.settle_after = std::chrono::milliseconds(0);
        if (key & SETTING_IDLE_EXPIRES) limits.idle_timeout = std::chrono::milliseconds(0);

        auto pipeline = pipeline::Pipeline::create(config);
        if (!pipeline) fail("cannot build the pipeline");
        auto client = http::Client::create({.total_timeout = std::chrono::seconds(2)});
        if (!client) fail("cannot build the upstream client");
        // Built in place: the handlers refer to the variant's own state and router.
        Variant& variant = variants_[key];
        variant.state = std::make_shared<const server::AppState>(std::move(config), std::move(*client),
                                                                 std::move(*pipeline));
        variant.router = server::make_router(variant.state);
        const server::AppState* state = variant.state.get();
        const http::Handler* router = &variant.router;
        variant.context = std::make_shared<const http::detail::ServerContext>(http::detail::ServerContext{
            [this, router](http::Request request) { return record(this, *router, std::move(request)); },
            limits, std::make_shared<http::detail::Tracker>(),
            [this, state](const http::Request& request) { return record_at_once(*state, request); }});
        return variant;
    }

    // The router's answers at once, with a note of each.
    std::optional<http::Response> record_at_once(const server::AppState& state, const http::Request& request) {
        auto answer = server::answer_at_once(state, request);
        if (answer && methods_) methods_->push_back(request.method);
        return answer;
    }

    // The router, with a note of each call.
    static asio::awaitable<http::Response> record(ConnectionHarness* self, const http::Handler& router,
                                                  http::Request request) {
        if (self->methods_) self->methods_->push_back(request.method);
        ++self->in_flight_;
        struct Leave {
            int& count;
            ~Leave() { --count; }
        } leave{self->in_flight_};
        http::Response response = co_await router(std::move(request));
        co_return response;
    }

    // Writes the client's pieces in order, one write at a time (a socket takes one write in flight),
    // each once it has been let go; half-closes after the last when asked to.
    struct Sender {
        Socket& client;
        const std::vector<std::string_view>& pieces;
        const std::string& first;  // the first piece, with the lead before it
        bool half_close;
        std::size_t next = 0;
        std::size_t released = 0;
        bool busy = false;

        void release(std::size_t count) {
            released = count;
            pump();
        }
        void pump() {
            if (busy || next >= released || next >= pieces.size()) return;
            busy = true;
            const std::string_view piece = next == 0 ? std::string_view(first) : pieces[next];
            asio::async_write(client, asio::buffer(piece.data(), piece.size()),
                              [this](const boost::system::error_code& ec, std::size_t) {
                                  busy = false;
                                  ++next;
                                  boost::system::error_code ignored;
                                  if (ec) return;
                                  if (next == pieces.size() && half_close)
                                      client.shutdown(Socket::shutdown_send, ignored);
                                  pump();
                              });
        }
    };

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
        if (io_.stopped()) io_.restart();
    }

    asio::io_context io_{1};
    FakePeer peer_{io_};
    std::map<std::uint8_t, Variant> variants_;
    std::vector<std::string>* methods_ = nullptr;
    int in_flight_ = 0;
    std::string transport_error_;
};

}  // namespace gatrix::fuzz
