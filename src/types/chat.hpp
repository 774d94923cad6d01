#pragma once
// The records of the chat-completions exchange with clients, the upstream and the local LLM.
// Plain values: each owns its strings and lists; a copy is a deep copy. Fields are declared in
// the order they are written. Reading and writing JSON: types/json.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/json_value.hpp"

namespace gatrix::types {

// The six roles of the protocol; `developer` is the newer name of `system`, `function` the
// legacy form of `tool`.
enum class MessageRole { System, Developer, User, Assistant, Tool, Function };
// "system", "developer", "user", "assistant", "tool", "function"
std::string_view role_name(MessageRole role);

struct ImageUrl {
    std::string url;
    std::optional<std::string> detail;
    bool operator==(const ImageUrl&) const = default;
};

// One element of a list content: {"type":"text","text":...}, {"type":"image_url","image_url":...}
// or a part of any other type (audio, file, refusal, ...), which is carried as its JSON text.
struct ContentPart {
    enum class Type { Text, ImageUrl, Other };
    Type type = Type::Text;
    std::string text;    // Type::Text: the text; Type::Other: the part's JSON text, verbatim
    ImageUrl image_url;  // Type::ImageUrl only

    static ContentPart make_text(std::string text);
    static ContentPart make_image(ImageUrl image);
    static ContentPart make_other(std::string json);
    bool operator==(const ContentPart&) const = default;
};

// A message content: a plain text or a list of parts (untagged on the wire), or none at all
// (null or absent, as on an assistant message that only calls tools).
class MessageContent {
public:
    MessageContent() = default;
    MessageContent(std::string text) : value_(std::move(text)) {}  // NOLINT: implicit by design
    MessageContent(std::vector<ContentPart> parts) : value_(std::move(parts)) {}  // NOLINT
    static MessageContent none() {
        MessageContent content;
        content.value_ = std::monostate{};
        return content;
    }

    bool is_text() const { return value_.index() == 0; }
    bool is_none() const { return value_.index() == 2; }
    const std::string* text() const { return std::get_if<std::string>(&value_); }
    const std::vector<ContentPart>* parts() const { return std::get_if<std::vector<ContentPart>>(&value_); }
    std::string* text() { return std::get_if<std::string>(&value_); }
    std::vector<ContentPart>* parts() { return std::get_if<std::vector<ContentPart>>(&value_); }

    // The plain text: the text itself, or the texts of the text parts joined by "\n"; empty
    // for no content.
    std::string text_content() const;
    // Whether `needle` occurs in text_content() as a byte substring (case-sensitive).
    bool contains(std::string_view needle) const;
    // A plain text of length zero, a list with no parts, or no content.
    bool empty() const;

    bool operator==(const MessageContent&) const = default;

private:
    std::variant<std::string, std::vector<ContentPart>, std::monostate> value_;
};

struct ToolCallFunction {
    std::string name;
    std::string arguments;  // JSON text kept verbatim
    bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
    std::string id;
    std::string type;
    std::optional<ToolCallFunction> function;  // absent on calls of other tool types
    bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
    MessageRole role = MessageRole::User;
    MessageContent content;
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    std::optional<std::vector<ToolCall>> tool_calls;
    bool operator==(const ChatMessage&) const = default;
};

// A message of `role` with `content` and nothing else: no name, no tool call.
inline ChatMessage make_message(MessageRole role, MessageContent content) {
    return ChatMessage{role, std::move(content), std::nullopt, std::nullopt, std::nullopt};
}

// The last message of role user, the one that says what the client asks for now; nullptr when
// there is none. Points into `messages`.
const ChatMessage* last_user_message(const std::vector<ChatMessage>& messages) noexcept;

struct ToolFunction {
    std::string name;
    std::optional<std::string> description;
    std::optional<JsonValue> parameters;  // present-and-null when the client sent null
    bool operator==(const ToolFunction&) const = default;
};

struct Tool {
    std::string type;
    std::optional<ToolFunction> function;  // absent on tools of other types
    bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
    std::string name;
    bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
    std::string type;
    ToolChoiceFunction function;
    bool operator==(const ToolChoiceObject&) const = default;
};

// A string mode carried verbatim, or an object (untagged on the wire): the named-function form
// when it is exactly that, any other object as free JSON.
struct ToolChoice {
    std::variant<std::string, ToolChoiceObject, JsonValue> value;
    bool operator==(const ToolChoice&) const = default;
};

struct ChatCompletionRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> max_tokens;
    std::optional<bool> stream;
    std::optional<std::vector<Tool>> tools;
    std::optional<ToolChoice> tool_choice;
    std::optional<std::vector<std::string>> stop;  // a single string reads as a list of one
    bool operator==(const ChatCompletionRequest&) const = default;
};

struct Usage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    bool operator==(const Usage&) const = default;
};

struct ChatCompletionChoice {
    std::uint32_t index = 0;
    ChatMessage message;
    std::string finish_reason;
    bool operator==(const ChatCompletionChoice&) const = default;
};

// The local LLM's reply; only read, never written.
struct ChatCompletionResponse {
    std::string id;
    std::string object;
    std::uint64_t created = 0;
    std::string model;
    std::vector<ChatCompletionChoice> choices;
    Usage usage;
    bool operator==(const ChatCompletionResponse&) const = default;
};

}  // namespace gatrix::types
