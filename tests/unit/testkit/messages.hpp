#pragma once
// Builders of the chat records the tests feed to the code under test, and of the local LLM's
// answers.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/chat.hpp"
#include "types/json.hpp"

namespace gatrix::testkit {

// A message of `role` with a text, with parts, or with any content; no name, no tool call.
inline types::ChatMessage message(types::MessageRole role, std::string text) {
    return types::make_message(role, std::move(text));
}
inline types::ChatMessage message(types::MessageRole role, std::vector<types::ContentPart> parts) {
    return types::make_message(role, std::move(parts));
}
inline types::ChatMessage message(types::MessageRole role, types::MessageContent content) {
    return types::make_message(role, std::move(content));
}
inline types::ChatMessage user(std::string text) {
    return message(types::MessageRole::User, std::move(text));
}

// The body of a complete chat completion whose first choice says `answer`.
inline std::string completion_body(std::string_view answer) {
    std::string content;
    types::encode_value(content, types::JsonValue{std::string(answer)});
    return R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":)" +
           content +
           R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
}

}  // namespace gatrix::testkit
