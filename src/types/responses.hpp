#pragma once
// A request of the Responses API as the pipeline reads it (see neutral_request.hpp): its input
// items as neutral messages. The body itself is never changed or kept.

#include <expected>
#include <string_view>

#include "types/json.hpp"
#include "types/neutral_request.hpp"

namespace gatrix::types {

// The neutral members, for this protocol:
// - messages, in the request's order:
//   - `instructions` (a string) as a System message, first whatever its place among the members;
//   - one Assistant message without content when `previous_response_id` or `conversation` names
//     a stored conversation: the model has spoken before, though no item shows it;
//   - a string `input` as one User message; for a list, per item:
//     - `message` items (or items without `type` that have a `role`) of role `user`, `system`,
//       `developer` or `assistant`: one message of that role. A string content is a plain text;
//       a list is parts, where `input_text` (and, for the other roles, `output_text`) parts with
//       a string `text` are Text parts and every other part an Other part holding its JSON;
//     - `function_call_output` and `custom_tool_call_output` items, and any `*_call_output`:
//       one Tool message, its `output` as the content (a string, or parts as above), `call_id`
//       as tool_call_id;
//     - `function_call`, `custom_tool_call`, any other `*_call`, `reasoning` and
//       `item_reference` items: one Assistant message without content (the model's own turn);
//     - items of any other type, or messages of another role: no message (they travel as sent).
// - text_at: offsets for the user's texts (the string input, string contents and `input_text`
//   parts of user messages) and the texts of `function_call_output` items; NONE for everything
//   else (instructions, system, developer and assistant texts, other parts, custom tool
//   outputs), which is never edited.
// - numbers: the input item (from 1) it came from; 0 for `instructions`.
// - traits: offers_tools: `tools` present, not null and not an empty list. tool_turns: an item
//   of type `function_call`, `function_call_output`, `custom_tool_call`,
//   `custom_tool_call_output`, any other `*_call` / `*_call_output`, or an `mcp_*` item.
//   structured_output: `text.format` present, not null and not of type `text` (`json_schema`,
//   `json_object`, or a form this decoder does not know, so that a doubtful request is never
//   answered locally).
struct ResponsesRequest : NeutralRequest {};

// Decodes a Responses request body, every value walked and checked. Refused (Syntax) a text that
// is not JSON; refused (Data) a top level that is no object, `model` missing or not a string,
// `input` present and neither a string nor a list, an input item that is not an object, and a
// member repeated where it is read (the top-level members above, an item's `type`, `role`,
// `content`, `output` and `call_id`, a part's `type` and `text`, `text.format` and its `type`).
// Everything else is accepted as it stands: items, parts and tools of any type, `store`,
// `reasoning`, `include` and unknown members. Thread-safe.
std::expected<ResponsesRequest, DecodeError> decode_responses_request(std::string_view json);

}  // namespace gatrix::types
