#pragma once
// A request of the Anthropic Messages API as the pipeline reads it (see neutral_request.hpp).
// The body itself is never changed or kept.

#include <expected>
#include <string_view>

#include "types/json.hpp"
#include "types/neutral_request.hpp"

namespace gatrix::types {

// The neutral members, for this protocol:
// - messages, in the request's order: the top-level `system` (a string or text blocks) as a
//   System message; then per message of role `system` or `assistant` one message of that role, and
//   per `user` message first one Tool message per `tool_result` block (its string or blocks
//   as the content, `tool_use_id` as tool_call_id), then a User message of the other blocks
//   (or of the string content) when there are any or there was no tool result. A content
//   string is a plain text; blocks are parts, `text` blocks Text parts and every other block
//   an Other part holding the block's JSON as sent.
// - text_at: offsets for the user's texts and the texts of tool results; NONE for everything
//   else (system and assistant texts, other parts), which is never edited.
// - numbers: the number (from 1) of the request's message it came from; 0 for `system`.
// - traits: offers_tools: `tools` present, not null and not an empty list. tool_turns: a block
//   of type `tool_use`, `tool_result` or any `*_tool_use` / `*_tool_result` (server tools)
//   anywhere. structured_output: `output_format`, or `output_config.format`, present and not null.
struct MessagesRequest : NeutralRequest {};

// Decodes a Messages request body, every value walked and checked. Refused (Syntax) a text that
// is not JSON; refused (Data) a top level that is no object, `model` missing or not a string,
// `messages` missing or not a list, a message that is not an object, a `role` missing or other
// than `user`, `assistant` and `system`, and a member repeated where it is read (top-level
// members, a message's `role` and `content`, a block's `type`, a text block's `text`, a tool
// result's `content` and `tool_use_id`). Everything else is accepted as it stands: contents and
// blocks of any form or type, `cache_control`, `thinking` and unknown members. Thread-safe.
std::expected<MessagesRequest, DecodeError> decode_messages_request(std::string_view json);

}  // namespace gatrix::types
