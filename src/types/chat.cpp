#include "types/chat.hpp"

#include <utility>

namespace gatrix::types {

std::string_view role_name(MessageRole role) {
    switch (role) {
        case MessageRole::System: return "system";
        case MessageRole::Developer: return "developer";
        case MessageRole::User: return "user";
        case MessageRole::Assistant: return "assistant";
        case MessageRole::Tool: return "tool";
        case MessageRole::Function: return "function";
    }
    return "user";
}

const ChatMessage* last_user_message(const std::vector<ChatMessage>& messages) noexcept {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->role == MessageRole::User) return &*it;
    return nullptr;
}

ContentPart ContentPart::make_text(std::string text) {
    ContentPart part;
    part.type = Type::Text;
    part.text = std::move(text);
    return part;
}

ContentPart ContentPart::make_image(ImageUrl image) {
    ContentPart part;
    part.type = Type::ImageUrl;
    part.image_url = std::move(image);
    return part;
}

ContentPart ContentPart::make_other(std::string json) {
    ContentPart part;
    part.type = Type::Other;
    part.text = std::move(json);
    return part;
}

std::string MessageContent::text_content() const {
    if (const auto* s = text()) return *s;
    if (is_none()) return {};
    std::string out;
    bool first = true;
    for (const auto& part : *parts()) {
        if (part.type != ContentPart::Type::Text) continue;
        if (!first) out.push_back('\n');
        out.append(part.text);
        first = false;
    }
    return out;
}

bool MessageContent::contains(std::string_view needle) const {
    // The common case is a plain text: search it in place rather than copying it.
    if (const auto* s = text()) return std::string_view(*s).find(needle) != std::string_view::npos;
    return text_content().find(needle) != std::string::npos;
}

bool MessageContent::empty() const {
    if (const auto* s = text()) return s->empty();
    if (is_none()) return true;
    return parts()->empty();
}

}  // namespace gatrix::types
