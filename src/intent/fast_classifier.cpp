#include "intent/fast_classifier.hpp"

#include <string.h>

#include <string>
#include <string_view>

#include "types/unicode.hpp"

namespace gatrix::intent {

namespace {

using types::Intent;

struct KeywordRule {
    Intent intent;
    float confidence;
    std::string_view reason;
    std::initializer_list<std::string_view> keywords;
};

// Order matters: the first rule with a matching keyword wins, so broad shell words ("test",
// "build") shadow later rules. Trailing spaces are part of the keywords.
const KeywordRule RULES[] = {
    {Intent::Shell,
     0.8f,
     "Matched shell-related keywords",
     {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many", "search for",
      "look for", "run ", "execute ", "build", "compile", "test"}},
    {Intent::Meta,
     0.9f,
     "Matched meta-question keywords",
     {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"}},
    {Intent::SimpleCode,
     0.7f,
     "Matched simple code keywords",
     {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ",
      "one-liner", "shorten", "simplify"}},
    {Intent::Debug,
     0.75f,
     "Matched debug/error keywords",
     {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it", "debug"}},
    {Intent::Vision,
     0.8f,
     "Matched vision-related keywords",
     {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the"}},
    {Intent::Review,
     0.7f,
     "Matched review/analysis keywords",
     {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
    {Intent::Architecture,
     0.7f,
     "Matched architecture/design keywords",
     {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature", "implement",
      "plan "}},
    {Intent::Exploration,
     0.7f,
     "Matched exploration/understanding keywords",
     {"how does", "how does this work", "where is", "find where", "understand", "explain", "document",
      "show me the"}},
};

constexpr float FALLBACK_CONFIDENCE = 0.3f;
constexpr std::string_view NO_USER_MESSAGE = "No user message found";
constexpr std::string_view NO_MATCH = "No patterns matched, using default";

types::IntentClassification unknown(std::string_view reason) {
    return {Intent::Unknown, FALLBACK_CONFIDENCE, std::string(reason), std::nullopt};
}

// The text form of the lower-cased content. Lower-casing the joined text equals joining the
// lower-cased parts: the line feed between parts is neither cased nor case-ignorable, so no
// context-dependent mapping (final sigma) reaches across it.
std::string lowered_text(const types::MessageContent& content) {
    if (const std::string* text = content.text()) return types::to_lower(*text);
    return types::to_lower(content.text_content());
}

// glibc's memmem (two-way search with vector scans) halves the time of std::string_view::find
// on long pasted texts, whose common letters keep stopping find's first-byte scan.
bool occurs(std::string_view text, std::string_view keyword) {
    return ::memmem(text.data(), text.size(), keyword.data(), keyword.size()) != nullptr;
}

}  // namespace

types::IntentClassification FastClassifier::classify_fast(const std::vector<types::ChatMessage>& messages) {
    const types::ChatMessage* user = types::last_user_message(messages);
    if (user == nullptr || user->content.empty()) return unknown(NO_USER_MESSAGE);

    const std::string text = lowered_text(user->content);
    for (const KeywordRule& rule : RULES) {
        for (std::string_view keyword : rule.keywords) {
            if (occurs(text, keyword)) {
                return {rule.intent, rule.confidence, std::string(rule.reason), std::nullopt};
            }
        }
    }
    return unknown(NO_MATCH);
}

}  // namespace gatrix::intent
