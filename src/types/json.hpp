#pragma once
// Exact JSON reading and writing of the chat records.
//
// Reading refuses duplicate keys, skips (but fully validates) unknown keys, and reports the first
// fault with the path of the offending value and its line and column. Writing is compact, in
// declared field order, with absent optionals left out.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/chat.hpp"
#include "types/json_value.hpp"

namespace gatrix::types {

struct DecodeError {
    // Syntax: the text is not JSON (malformed token, trailing characters, invalid UTF-8,
    // unexpected end). Data: valid JSON of the wrong shape (missing, duplicate or mistyped
    // field, out-of-range number, unknown variant).
    enum class Kind { Syntax, Data };
    Kind kind = Kind::Syntax;
    std::string path;     // "messages[0].content"; empty for the document itself
    std::string message;  // "missing field `model` at line 1 column 42"
    std::size_t line = 0;
    std::size_t column = 0;

    // "messages[0].content: <message>", or the message alone when the path is empty.
    std::string display() const;
};

// Where the values that the server may replace stand in a request body, as byte offsets of
// their first bytes (see json_span.hpp).
struct RequestLayout {
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::size_t model = NONE;
    std::vector<std::size_t> contents;  // one per message; NONE where it has no content member
    std::size_t stream_options = NONE;  // a member the record does not keep
    // Per message, per part of a list content: where the text of a text part stands (NONE for
    // the other parts); empty for a message whose content is no list.
    std::vector<std::vector<std::size_t>> part_texts;
    // Members the record does not keep, for the rule on local answers.
    bool functions = false;          // a non-empty legacy `functions` list
    bool structured_output = false;  // `response_format` of a type other than "text"
    bool function_calls = false;     // a message carries a non-null legacy `function_call`
};

// `json` need not be padded: decoding works on a per-thread padded copy. Each decode reads the
// whole text: a failure is Syntax when the text breaks the JSON grammar anywhere, else Data.
// The line and column are 1-based, the column counting bytes. Thread-safe; no shared state.
// With `layout`, also records where the model and each message's content stand in `json`.
std::expected<ChatCompletionRequest, DecodeError> decode_request(std::string_view json,
                                                                 RequestLayout* layout = nullptr);
std::expected<ChatCompletionResponse, DecodeError> decode_response(std::string_view json);
// Any one JSON value with optional white space around it.
std::expected<JsonValue, DecodeError> decode_value(std::string_view json);
// The same document, checked as decode_value checks it, keeping only the members of an object
// that are named in `names`: the result holds one entry per name, the value of the last member
// of that name, or nothing when there is none (or the document is no object).
std::expected<std::vector<std::optional<JsonValue>>, DecodeError> decode_members(
    std::string_view json, std::span<const std::string_view> names);
// One content part on its own. Inside a message a part that does not fit is reported as the
// content's "data did not match any variant of untagged enum MessageContent"; this gives the
// part's own fault ("missing field `type`", the unknown-variant text, ...).
std::expected<ContentPart, DecodeError> decode_content_part(std::string_view json);

std::string encode_request(const ChatCompletionRequest& request);
void encode_request(std::string& out, const ChatCompletionRequest& request);
void encode_message(std::string& out, const ChatMessage& message);
void encode_content(std::string& out, const MessageContent& content);
void encode_value(std::string& out, const JsonValue& value);

// A 32-bit float in the shortest form that reads back to the same value, always with a
// fraction or exponent ("1.0", "0.1", "1e-7").
void write_float(std::string& out, float value);

}  // namespace gatrix::types
