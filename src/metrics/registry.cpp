#include "metrics/registry.hpp"

#include <utility>

#include <fmt/format.h>

#include "metrics/exposition.hpp"

namespace gatrix::metrics {
namespace {

constexpr std::array<std::string_view, ROUTE_LABEL_COUNT> ROUTE_LABELS = {"local_only", "local_then_remote",
                                                                          "remote_only", "cached", "none"};
constexpr std::array<std::string_view, 2> SOURCE_LABELS = {"llm", "keywords"};
constexpr std::array<std::string_view, 4> FAILURE_LABELS = {"connect", "timeout", "status", "decode"};
constexpr std::array<std::string_view, 2> STREAM_LABELS = {"false", "true"};
constexpr std::array<std::string_view, CLIENT_PROTOCOL_COUNT> PROTOCOL_LABELS = {"chat", "responses",
                                                                                 "messages"};
constexpr std::array<std::string_view, TOKEN_KIND_COUNT> TOKEN_KIND_LABELS = {"prompt", "completion",
                                                                              "cached_prompt", "cache_write"};

std::uint64_t load(const std::atomic<std::uint64_t>& value) {
    return value.load(std::memory_order_relaxed);
}

void write_counter(std::string& out, std::string_view name, std::string_view help, std::uint64_t value) {
    write_family_head(out, name, help, MetricType::Counter);
    write_sample(out, name, "", value);
}

void write_gauge(std::string& out, std::string_view name, std::string_view help, std::int64_t value) {
    write_family_head(out, name, help, MetricType::Gauge);
    write_sample(out, name, "", value);
}

// One series per status seen; codes outside 100-599 share the value "other".
void write_by_status(std::string& out, std::string_view name, std::string_view help,
                     const std::array<std::atomic<std::uint64_t>, STATUS_SLOTS>& counts) {
    write_family_head(out, name, help, MetricType::Counter);
    for (std::size_t slot = 0; slot < STATUS_SLOTS; ++slot) {
        const std::uint64_t n = load(counts[slot]);
        if (n == 0) continue;
        const std::string labels =
            slot == 0 ? std::string("status=\"other\"") : fmt::format("status=\"{}\"", slot);
        write_sample(out, name, labels, n);
    }
}

template <std::size_t N>
void write_by_label(std::string& out, std::string_view name, std::string_view help, std::string_view label,
                    const std::array<std::string_view, N>& values,
                    const std::array<std::atomic<std::uint64_t>, N>& counts) {
    write_family_head(out, name, help, MetricType::Counter);
    for (std::size_t i = 0; i < N; ++i)
        write_sample(out, name, fmt::format("{}=\"{}\"", label, values[i]), load(counts[i]));
}

}  // namespace

std::string_view route_label(std::size_t slot) {
    return slot < ROUTE_LABELS.size() ? ROUTE_LABELS[slot] : ROUTE_LABELS[NO_ROUTE];
}

std::size_t route_slot(std::optional<types::Route> route) {
    if (!route) return NO_ROUTE;
    const auto slot = static_cast<std::size_t>(std::to_underlying(*route));
    return slot < NO_ROUTE ? slot : NO_ROUTE;
}

std::size_t intent_slot(types::Intent intent) {
    const auto slot = static_cast<std::size_t>(std::to_underlying(intent));
    return slot < INTENT_COUNT ? slot : static_cast<std::size_t>(std::to_underlying(types::Intent::Unknown));
}

std::size_t status_slot(unsigned status) {
    return status >= 100 && status < STATUS_SLOTS ? status : 0;
}

Registry::Registry()
    : upstream_head_duration(REQUEST_BUCKETS),
      request_duration{Histogram(REQUEST_BUCKETS), Histogram(REQUEST_BUCKETS), Histogram(REQUEST_BUCKETS),
                       Histogram(REQUEST_BUCKETS), Histogram(REQUEST_BUCKETS)},
      classification_duration(CLASSIFICATION_BUCKETS) {}

void Registry::render(std::string& out) const {
    constexpr std::string_view completions = "gatrix_chat_completions_total";
    write_family_head(out, completions,
                      "Requests of every client protocol (chat completions, Responses, Messages) whose "
                      "body decoded, by route (none: relayed without a routing decision), intent, stream "
                      "flag and protocol.",
                      MetricType::Counter);
    for (std::size_t r = 0; r < ROUTE_LABEL_COUNT; ++r)
        for (std::size_t i = 0; i < INTENT_COUNT; ++i)
            for (std::size_t s = 0; s < 2; ++s)
                for (std::size_t p = 0; p < CLIENT_PROTOCOL_COUNT; ++p) {
                    const std::uint64_t n = load(chat_completions[r][i][s][p]);
                    if (n == 0) continue;
                    write_sample(
                        out, completions,
                        fmt::format("route=\"{}\",intent=\"{}\",stream=\"{}\",protocol=\"{}\"",
                                    ROUTE_LABELS[r], types::intent_name(static_cast<types::Intent>(i)),
                                    STREAM_LABELS[s], PROTOCOL_LABELS[p]),
                        n);
                }

    write_by_status(out, "gatrix_refused_requests_total",
                    "Chat-completion requests refused before decoding (content type, size, JSON), by status.",
                    refused_requests);
    write_by_label(out, "gatrix_classifications_total",
                   "Requests classified, by source: the local LLM or the keyword rules it fell back to.",
                   "source", SOURCE_LABELS, classifications);
    write_by_label(out, "gatrix_llm_classification_failures_total",
                   "Failed classification calls to the local LLM, by kind.", "kind", FAILURE_LABELS,
                   llm_failures);

    const std::uint64_t received = load(request_bytes_received);
    const std::uint64_t sent = load(request_bytes_sent_upstream);
    write_counter(out, "gatrix_request_bytes_received_total",
                  "Bytes of chat-completion request bodies as received from clients.", received);
    write_counter(out, "gatrix_request_bytes_sent_upstream_total",
                  "Bytes of chat-completion request bodies as sent to the upstream.", sent);
    write_counter(out, "gatrix_messages_shortened_total", "Message texts shortened by context compression.",
                  load(messages_shortened));
    write_counter(out, "gatrix_lines_cut_total", "Lines removed from message texts by context compression.",
                  load(lines_cut));
    write_counter(out, "gatrix_local_answers_total",
                  "Chat-completion requests answered locally, without the upstream.", load(local_answers));
    write_counter(out, "gatrix_local_answer_request_bytes_total",
                  "Bytes of the requests answered locally; none of them went upstream.",
                  load(local_answer_request_bytes));

    std::uint64_t saved = received > sent ? received - sent : 0;
    std::uint64_t shown = bytes_saved_shown.load(std::memory_order_relaxed);
    while (saved > shown &&
           !bytes_saved_shown.compare_exchange_weak(shown, saved, std::memory_order_relaxed)) {
    }
    if (saved < shown) saved = shown;
    write_counter(out, "gatrix_estimated_tokens_saved_total",
                  "Estimate of remote tokens saved: request bytes received minus bytes sent upstream, "
                  "divided by 4. An estimate, not a count of tokens.",
                  saved / 4);

    // Every series of the fixed vocabulary, zeros included: a rate over a series that appears
    // only with the first answer of its protocol would miss that answer.
    constexpr std::string_view tokens = "gatrix_upstream_tokens_total";
    write_family_head(out, tokens,
                      "Tokens the upstream reported in the usage of its successful answers, by client "
                      "protocol and kind (cached_prompt: prompt tokens served from its cache; cache_write: "
                      "prompt tokens written to it).",
                      MetricType::Counter);
    for (std::size_t p = 0; p < CLIENT_PROTOCOL_COUNT; ++p)
        for (std::size_t k = 0; k < TOKEN_KIND_COUNT; ++k)
            write_sample(out, tokens,
                         fmt::format("protocol=\"{}\",kind=\"{}\"", PROTOCOL_LABELS[p], TOKEN_KIND_LABELS[k]),
                         load(upstream_tokens[p][k]));

    write_by_status(out, "gatrix_upstream_responses_total", "Responses from the upstream, by status code.",
                    upstream_responses);
    write_counter(out, "gatrix_upstream_call_failures_total",
                  "Upstream calls that got no response head (refused, unreachable, timed out).",
                  load(upstream_call_failures));

    write_family_head(out, "gatrix_upstream_head_duration_seconds",
                      "Time from sending a request upstream to the upstream's response head.",
                      MetricType::Histogram);
    upstream_head_duration.render(out, "gatrix_upstream_head_duration_seconds", "");

    write_family_head(out, "gatrix_request_duration_seconds",
                      "Whole chat-completion requests, from decoding to the last byte handed over, by route.",
                      MetricType::Histogram);
    for (std::size_t r = 0; r < ROUTE_LABEL_COUNT; ++r) {
        if (request_duration[r].count() == 0) continue;
        request_duration[r].render(out, "gatrix_request_duration_seconds",
                                   fmt::format("route=\"{}\"", ROUTE_LABELS[r]));
    }

    write_family_head(out, "gatrix_llm_classification_duration_seconds",
                      "Time spent classifying a request with the local LLM, failures included.",
                      MetricType::Histogram);
    classification_duration.render(out, "gatrix_llm_classification_duration_seconds", "");

    write_gauge(out, "gatrix_open_connections", "Client connections open now.",
                open_connections.load(std::memory_order_relaxed));
    write_gauge(out, "gatrix_streams_in_flight", "Streaming chat-completion answers being relayed now.",
                streams_in_flight.load(std::memory_order_relaxed));
}

}  // namespace gatrix::metrics
