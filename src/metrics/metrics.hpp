#pragma once
// The process-wide metrics and the one-line hooks that the request road calls.
//
// Every hook is a few relaxed atomic increments on the registry returned by `global()`: no
// lock, no allocation, safe from any thread. Label values come only from the enumerations in
// the signatures, never from request text.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "metrics/registry.hpp"
#include "types/intent.hpp"

namespace gatrix::metrics {

using Clock = std::chrono::steady_clock;

// The registry of this process; lives until the process ends.
Registry& global();

// The whole exposition of `global()`, process metrics included, as the /metrics body.
std::string render_all();

// A chat-completion request refused before decoding, with the status it was answered with.
void count_refused(unsigned status);
// The stage-1 classification of one request, and how long the local LLM attempt took.
void count_classification(ClassificationSource source, Clock::duration llm_time);
void count_llm_failure(LlmFailure kind);
// One message text shortened by context compression, and the lines it lost.
void count_shortened(std::uint64_t lines_cut);
// Tokens of one kind that the upstream reported in an answer relayed on `protocol`.
void count_upstream_tokens(ClientProtocol protocol, TokenKind kind, std::uint64_t tokens);

// One chat-completion request from decoding to its last byte. Records, when it ends (is
// destroyed): the request under its route, intent and stream flag, its duration by route, the
// received bytes, and whether it was answered locally. Movable, so a streamed answer can carry
// it until the stream ends; a moved-from scope records nothing. Not thread-safe by itself: one
// request's steps never run in parallel.
class RequestScope {
public:
    RequestScope(std::size_t body_bytes, bool stream, ClientProtocol protocol = ClientProtocol::Chat);
    RequestScope(RequestScope&& other) noexcept;
    RequestScope& operator=(RequestScope&&) = delete;
    RequestScope(const RequestScope&) = delete;
    ~RequestScope();

    // The pipeline decided a route for the request.
    void routed(types::Route route, types::Intent intent) noexcept;
    // The request was answered by Gatrix itself; its bytes count as saved.
    void answered_locally() noexcept;
    // Whether the client asked for an event stream.
    bool stream() const noexcept { return stream_; }

private:
    Clock::time_point start_;
    std::size_t body_bytes_;
    std::size_t route_slot_ = NO_ROUTE;
    std::size_t intent_slot_;
    bool stream_;
    ClientProtocol protocol_;
    bool local_ = false;
    bool active_ = true;
};

// One request to the upstream: its body size is counted at once; the time to the response head
// and the status when `answered` is called; a call destroyed unanswered counts as a failure.
class UpstreamCall {
public:
    explicit UpstreamCall(std::size_t body_bytes);
    UpstreamCall(const UpstreamCall&) = delete;
    UpstreamCall& operator=(const UpstreamCall&) = delete;
    ~UpstreamCall();

    void answered(unsigned status) noexcept;

private:
    Clock::time_point start_;
    bool answered_ = false;
};

// Holds a gauge up by one for its lifetime: an open client connection, a stream being relayed.
class GaugeHold {
public:
    enum class Kind { OpenConnection, StreamInFlight };
    explicit GaugeHold(Kind kind) noexcept;
    GaugeHold(GaugeHold&& other) noexcept;
    GaugeHold& operator=(GaugeHold&&) = delete;
    GaugeHold(const GaugeHold&) = delete;
    ~GaugeHold();

private:
    std::atomic<std::int64_t>* gauge_;
};

}  // namespace gatrix::metrics
