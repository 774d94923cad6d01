#pragma once
// Reading the token counts that the upstream reports in the `usage` of its answers, for each
// client protocol, and counting them in gatrix_upstream_tokens_total.
//
// The readers only read: they take a view of a JSON text (a whole answer, or the data of one
// stream event) and never change what is relayed. A text that is not JSON, has no usage, or
// holds counts that are not non-negative integers reads as nothing (or without those counts).
// Thread-safe: each thread parses with its own parser.

#include <cstdint>
#include <optional>
#include <string_view>

#include "metrics/metrics.hpp"

namespace gatrix::server {

// The counts one text reported, each kind only when it named it.
struct UsageReading {
    std::optional<std::uint64_t> prompt;
    std::optional<std::uint64_t> completion;
    std::optional<std::uint64_t> cached_prompt;
    std::optional<std::uint64_t> cache_write;

    bool empty() const { return !prompt && !completion && !cached_prompt && !cache_write; }
    // Takes every count `later` names, keeping this reading's others.
    void update(const UsageReading& later);
    bool operator==(const UsageReading&) const = default;
};

// Chat completions: a whole answer's or a stream chunk's top-level `usage` (prompt_tokens,
// completion_tokens, prompt_tokens_details.cached_tokens).
UsageReading read_chat_usage(std::string_view json);
// The Responses API: a whole answer's top-level `usage` (input_tokens, output_tokens,
// input_tokens_details.cached_tokens), or `response.usage` of the events that end a response
// (response.completed, response.incomplete, response.failed). Other events read as nothing.
UsageReading read_responses_usage(std::string_view json);
// The Messages API: a whole answer's `usage` (input_tokens, output_tokens,
// cache_read_input_tokens, cache_creation_input_tokens). In a stream, message_start gives the
// input and cache counts of `message.usage` (its output count is only a first figure) and
// message_delta the final output count of `usage.output_tokens`.
UsageReading read_messages_usage(std::string_view json);

UsageReading read_usage(metrics::ClientProtocol protocol, std::string_view json);

// The protocol of a client adapter's name ("chat", "responses", "messages"), or nothing.
std::optional<metrics::ClientProtocol> protocol_named(std::string_view name);

// Whether `text` holds a member named "usage" whose value is an object: a cheap test that lets
// texts that cannot hold counts go unparsed. Never false for a text a reader counts from (a key
// spelt with escapes aside); may be true for texts that hold none.
bool may_hold_usage(std::string_view text);

// Adds each count of `reading` to gatrix_upstream_tokens_total under `protocol`.
void count_usage(metrics::ClientProtocol protocol, const UsageReading& reading);

// Counts the usage of a whole answer of the upstream read at once: only for a 2xx status, and
// only for a protocol of that name.
void count_answer_usage(metrics::ClientProtocol protocol, unsigned status, std::string_view body);
void count_answer_usage(std::string_view protocol, unsigned status, std::string_view body);

}  // namespace gatrix::server
