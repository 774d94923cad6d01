#include "pipeline/local_answer_guard.hpp"

#include <fmt/format.h>

namespace gatrix::pipeline {

std::optional<std::string> local_answer_refusal(const std::vector<types::ChatMessage>& messages,
                                                const types::RequestTraits& traits,
                                                std::uint64_t max_user_bytes) {
    using types::MessageRole;
    if (max_user_bytes == 0) return "routing.local-max-user-bytes is 0";
    if (traits.offers_tools) return "the request offers tools";
    if (traits.structured_output) return "the request asks for structured output";
    if (traits.tool_turns) return "the conversation holds a tool call or result";
    for (const types::ChatMessage& message : messages) {
        if (message.role == MessageRole::Tool || message.role == MessageRole::Function ||
            (message.tool_calls && !message.tool_calls->empty()))
            return "the conversation holds a tool call or result";
    }
    const types::ChatMessage* user = types::last_user_message(messages);
    // Without a user message, every message comes before it.
    const types::ChatMessage* before = user != nullptr ? user : messages.data() + messages.size();
    for (const types::ChatMessage* m = messages.data(); m != before; ++m) {
        if (m->role == MessageRole::Assistant) return "an assistant turn comes before the last user message";
    }
    if (user != nullptr) {
        const std::size_t bytes = user->content.text_content().size();
        if (bytes > max_user_bytes)
            return fmt::format(
                "the last user message has {} bytes, more than routing.local-max-user-bytes ({})", bytes,
                max_user_bytes);
    }
    return std::nullopt;
}

}  // namespace gatrix::pipeline
