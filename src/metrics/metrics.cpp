#include "metrics/metrics.hpp"

#include <utility>

#include "metrics/process.hpp"

namespace gatrix::metrics {
namespace {

constexpr auto relaxed = std::memory_order_relaxed;

std::atomic<std::int64_t>& gauge_of(GaugeHold::Kind kind) {
    Registry& r = global();
    return kind == GaugeHold::Kind::OpenConnection ? r.open_connections : r.streams_in_flight;
}

}  // namespace

Registry& global() {
    // Never destroyed: detached connections may still count while the process exits.
    static Registry* registry = new Registry();
    return *registry;
}

std::string render_all() {
    std::string out;
    out.reserve(16 * 1024);
    global().render(out);
    render_process(out, read_process_figures());
    return out;
}

void count_refused(unsigned status) {
    global().refused_requests[status_slot(status)].fetch_add(1, relaxed);
}

void count_classification(ClassificationSource source, Clock::duration llm_time) {
    Registry& r = global();
    r.classifications[std::to_underlying(source)].fetch_add(1, relaxed);
    r.classification_duration.observe(llm_time);
}

void count_llm_failure(LlmFailure kind) {
    global().llm_failures[std::to_underlying(kind)].fetch_add(1, relaxed);
}

void count_shortened(std::uint64_t lines_cut) {
    Registry& r = global();
    r.messages_shortened.fetch_add(1, relaxed);
    r.lines_cut.fetch_add(lines_cut, relaxed);
}

void count_upstream_tokens(ClientProtocol protocol, TokenKind kind, std::uint64_t tokens) {
    const auto p = static_cast<std::size_t>(std::to_underlying(protocol));
    const auto k = static_cast<std::size_t>(std::to_underlying(kind));
    if (p >= CLIENT_PROTOCOL_COUNT || k >= TOKEN_KIND_COUNT || tokens == 0) return;
    global().upstream_tokens[p][k].fetch_add(tokens, relaxed);
}

RequestScope::RequestScope(std::size_t body_bytes, bool stream, ClientProtocol protocol)
    : start_(Clock::now()),
      body_bytes_(body_bytes),
      intent_slot_(intent_slot(types::Intent::Unknown)),
      stream_(stream),
      protocol_(protocol) {
    global().request_bytes_received.fetch_add(body_bytes, relaxed);
}

RequestScope::RequestScope(RequestScope&& other) noexcept
    : start_(other.start_),
      body_bytes_(other.body_bytes_),
      route_slot_(other.route_slot_),
      intent_slot_(other.intent_slot_),
      stream_(other.stream_),
      protocol_(other.protocol_),
      local_(other.local_),
      active_(std::exchange(other.active_, false)) {}

RequestScope::~RequestScope() {
    if (!active_) return;
    Registry& r = global();
    r.chat_completions[route_slot_][intent_slot_][stream_ ? 1 : 0][static_cast<std::size_t>(protocol_)]
        .fetch_add(1, relaxed);
    r.request_duration[route_slot_].observe(Clock::now() - start_);
    if (local_) {
        r.local_answers.fetch_add(1, relaxed);
        r.local_answer_request_bytes.fetch_add(body_bytes_, relaxed);
    }
}

void RequestScope::routed(types::Route route, types::Intent intent) noexcept {
    route_slot_ = route_slot(route);
    intent_slot_ = intent_slot(intent);
}

void RequestScope::answered_locally() noexcept {
    local_ = true;
}

UpstreamCall::UpstreamCall(std::size_t body_bytes) : start_(Clock::now()) {
    global().request_bytes_sent_upstream.fetch_add(body_bytes, relaxed);
}

UpstreamCall::~UpstreamCall() {
    if (!answered_) global().upstream_call_failures.fetch_add(1, relaxed);
}

void UpstreamCall::answered(unsigned status) noexcept {
    if (answered_) return;
    answered_ = true;
    Registry& r = global();
    r.upstream_responses[status_slot(status)].fetch_add(1, relaxed);
    r.upstream_head_duration.observe(Clock::now() - start_);
}

GaugeHold::GaugeHold(Kind kind) noexcept : gauge_(&gauge_of(kind)) {
    gauge_->fetch_add(1, relaxed);
}

GaugeHold::GaugeHold(GaugeHold&& other) noexcept : gauge_(std::exchange(other.gauge_, nullptr)) {}

GaugeHold::~GaugeHold() {
    if (gauge_ != nullptr) gauge_->fetch_sub(1, relaxed);
}

}  // namespace gatrix::metrics
