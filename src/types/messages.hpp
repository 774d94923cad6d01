#pragma once
// A request of the Anthropic Messages API as the pipeline reads it: its messages in the neutral
// vocabulary of the chat records, where each text that may be shortened stands in the body, and
// what the messages alone do not show. The body itself is never changed or kept.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "types/chat.hpp"
#include "types/json.hpp"
#include "types/pipeline.hpp"

namespace gatrix::types {

struct MessagesRequest {
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    std::string model;
    std::size_t model_at = NONE;  // where the `model` JSON string starts
    bool stream = false;          // `stream` is `true`
    // In the request's order: the top-level `system` (a string or text blocks) as a System
    // message; then per message of role `system` or `assistant` one message of that role, and
    // per `user` message first one Tool message per `tool_result` block (its string or blocks
    // as the content, `tool_use_id` as tool_call_id), then a User message of the other blocks
    // (or of the string content) when there are any or there was no tool result. A content
    // string is a plain text; blocks are parts, `text` blocks Text parts and every other block
    // an Other part holding the block's JSON as sent.
    std::vector<ChatMessage> messages;
    // Per message, per piece (0 for a plain text, the part's index for parts): where the JSON
    // string of that text starts, for the user's texts and the texts of tool results; NONE for
    // everything else (system and assistant texts, other parts), which is never edited.
    std::vector<std::vector<std::size_t>> text_at;
    // Per message, the number (from 1) of the request's message it came from; 0 for `system`.
    std::vector<std::size_t> numbers;
    // offers_tools: `tools` present, not null and not an empty list. tool_turns: a block of type
    // `tool_use`, `tool_result` or any `*_tool_use` / `*_tool_result` (server tools) anywhere.
    // structured_output: `output_format`, or `output_config.format`, present and not null.
    RequestTraits traits;
    // Where the last User message's content stands when it is a plain string; NONE otherwise.
    std::size_t user_text_at = NONE;
};

// Decodes a Messages request body, every value walked and checked. Refused (Syntax) a text that
// is not JSON; refused (Data) a top level that is no object, `model` missing or not a string,
// `messages` missing or not a list, a message that is not an object, a `role` missing or other
// than `user`, `assistant` and `system`, and a member repeated where it is read (top-level
// members, a message's `role` and `content`, a block's `type`, a text block's `text`, a tool
// result's `content` and `tool_use_id`). Everything else is accepted as it stands: contents and
// blocks of any form or type, `cache_control`, `thinking` and unknown members. Thread-safe.
std::expected<MessagesRequest, DecodeError> decode_messages_request(std::string_view json);

}  // namespace gatrix::types
