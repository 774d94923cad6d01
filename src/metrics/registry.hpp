#pragma once
// The counters, gauges and histograms of one Gatrix process, and their exposition.
//
// Every label value comes from a fixed vocabulary (routes, intents, bounded status codes), so the
// number of series is fixed when the program is built: nothing a request carries can add one.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/histogram.hpp"
#include "types/intent.hpp"

namespace gatrix::metrics {

// Where the classification of a request came from.
enum class ClassificationSource { Llm, Keywords };
// Why the local LLM could not classify: no connection (or it broke), no answer in time, an
// answer with a non-2xx status, an answer that could not be read as a classification.
enum class LlmFailure { Connect, Timeout, Status, Decode };
// The client protocol an upstream answer was relayed on, and the kinds of tokens its usage
// reports (cache_write: prompt tokens written to the provider's cache, billed apart).
enum class ClientProtocol { Chat, Responses, Messages };
enum class TokenKind { Prompt, Completion, CachedPrompt, CacheWrite };
inline constexpr std::size_t CLIENT_PROTOCOL_COUNT = 3;
inline constexpr std::size_t TOKEN_KIND_COUNT = 4;

inline constexpr std::size_t INTENT_COUNT = 9;
// The four routes, and "none" for requests that no route decided (streams relayed as they are,
// requests whose pipeline failed).
inline constexpr std::size_t ROUTE_LABEL_COUNT = 5;
inline constexpr std::size_t NO_ROUTE = 4;
// Status codes 100 to 599 are their own label value; anything else is "other" (slot 0).
inline constexpr std::size_t STATUS_SLOTS = 600;

// The label value of a route slot ("local_only", ..., "none").
std::string_view route_label(std::size_t slot);
std::size_t route_slot(std::optional<types::Route> route);
std::size_t intent_slot(types::Intent intent);
std::size_t status_slot(unsigned status);

// All members may be updated from any thread at once (relaxed atomics); `render` may run beside
// the updates and sees each value as it was at some moment during the call.
struct Registry {
    Registry();

    // gatrix_chat_completions_total{route,intent,stream,protocol}
    std::array<std::array<std::array<std::array<std::atomic<std::uint64_t>, CLIENT_PROTOCOL_COUNT>, 2>,
                          INTENT_COUNT>,
               ROUTE_LABEL_COUNT>
        chat_completions{};
    std::array<std::atomic<std::uint64_t>, STATUS_SLOTS> refused_requests{};
    std::array<std::atomic<std::uint64_t>, 2> classifications{};
    std::array<std::atomic<std::uint64_t>, 4> llm_failures{};
    std::atomic<std::uint64_t> request_bytes_received{0};
    std::atomic<std::uint64_t> request_bytes_sent_upstream{0};
    std::atomic<std::uint64_t> messages_shortened{0};
    std::atomic<std::uint64_t> lines_cut{0};
    std::atomic<std::uint64_t> local_answers{0};
    std::atomic<std::uint64_t> local_answer_request_bytes{0};
    std::array<std::atomic<std::uint64_t>, STATUS_SLOTS> upstream_responses{};
    std::atomic<std::uint64_t> upstream_call_failures{0};
    // gatrix_upstream_tokens_total{protocol,kind}
    std::array<std::array<std::atomic<std::uint64_t>, TOKEN_KIND_COUNT>, CLIENT_PROTOCOL_COUNT>
        upstream_tokens{};
    Histogram upstream_head_duration;
    std::array<Histogram, ROUTE_LABEL_COUNT> request_duration;
    Histogram classification_duration;
    std::atomic<std::int64_t> open_connections{0};
    std::atomic<std::int64_t> streams_in_flight{0};

    // The highest saved-bytes figure shown so far, so the estimate never goes backwards even if
    // an upstream body is momentarily counted before the bytes it was made from.
    mutable std::atomic<std::uint64_t> bytes_saved_shown{0};

    // Appends every gatrix_ family in the exposition format.
    void render(std::string& out) const;
};

}  // namespace gatrix::metrics
