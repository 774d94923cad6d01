#include "pipeline/tool_pre_selector.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "types/unicode.hpp"

namespace gatrix::pipeline {

namespace {

constexpr float SIMPLE_CODE_MIN_CONFIDENCE = 0.8f;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
    return std::ranges::any_of(phrases,
                               [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

}  // namespace

std::vector<types::LocalCommand> ToolPreSelector::select(
    const types::IntentClassification& classification,
    const std::vector<types::ChatMessage>& messages) const {
    if (!settings_.enabled) return {};
    const bool shell = classification.intent == types::Intent::Shell;
    // A strict comparison: exactly 0.8 does not pass, and neither does NaN.
    const bool sure_simple_code = classification.intent == types::Intent::SimpleCode &&
                                  classification.confidence > SIMPLE_CODE_MIN_CONFIDENCE;
    if (!shell && !sure_simple_code) return {};
    return extract_commands(messages);
}

std::vector<types::LocalCommand> ToolPreSelector::extract_commands(
    const std::vector<types::ChatMessage>& messages) {
    const types::ChatMessage* user = types::last_user_message(messages);
    if (user == nullptr) return {};

    // Lower-casing the joined text equals joining the lower-cased parts: the line feed between
    // parts stops every context-dependent case mapping.
    const std::string* plain = user->content.text();
    const std::string text = types::to_lower(plain != nullptr ? *plain : user->content.text_content());

    std::vector<types::LocalCommand> commands;
    if (contains_any(text, {"list", "show", "what's in"})) {
        if (text.find("src") != std::string::npos) {
            commands.push_back({"ls", {"-la", "src"}});
        } else if (text.find("test") != std::string::npos) {
            commands.push_back({"ls", {"-la", "tests"}});
        }
    }
    if (contains_any(text, {"count", "how many"}) && text.find("file") != std::string::npos) {
        commands.push_back({"find", {".", "-type", "f"}});
    }
    return commands;
}

}  // namespace gatrix::pipeline
