// Reading the local LLM's classification answer: cutting the JSON text out of whatever prose or
// markdown the model wrapped it in, then reading the four members leniently.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "intent/intent_classifier.hpp"
#include "types/json.hpp"

namespace gatrix::intent {

namespace {

using types::JsonValue;

constexpr std::string_view OPENING_FENCE = "```json";
constexpr std::string_view CLOSING_FENCE = "```";

// Every code point with the Unicode White_Space property, in UTF-8.
constexpr std::array<std::string_view, 25> WHITE_SPACE = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trim_white_space(std::string_view text) {
    for (bool trimmed = true; trimmed && !text.empty();) {
        trimmed = false;
        for (std::string_view ws : WHITE_SPACE) {
            if (text.starts_with(ws)) {
                text.remove_prefix(ws.size());
                trimmed = true;
                break;
            }
        }
    }
    for (bool trimmed = true; trimmed && !text.empty();) {
        trimmed = false;
        for (std::string_view ws : WHITE_SPACE) {
            if (text.ends_with(ws)) {
                text.remove_suffix(ws.size());
                trimmed = true;
                break;
            }
        }
    }
    return text;
}

// From the first `open` through the last `close`, both included; none when either is missing or
// the last `close` stands before the first `open`.
std::optional<std::string_view> outermost(std::string_view answer, char open, char close) {
    const std::size_t first = answer.find(open);
    const std::size_t last = answer.rfind(close);
    if (first == std::string_view::npos || last == std::string_view::npos || last < first)
        return std::nullopt;
    return answer.substr(first, last - first + 1);
}

// After an opening fence the JSON starts at the first brace or bracket, whichever comes first, so
// a fenced object with a list member is read whole; it ends at the next closing fence or at the
// end of the answer.
std::optional<std::string_view> fenced(std::string_view answer) {
    const std::size_t fence = answer.find(OPENING_FENCE);
    if (fence == std::string_view::npos) return std::nullopt;
    const std::size_t start = answer.find_first_of("{[", fence + OPENING_FENCE.size());
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t end = answer.find(CLOSING_FENCE, start);
    return answer.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string_view cut_json(std::string_view answer) {
    if (auto json = fenced(answer)) return *json;
    if (auto json = outermost(answer, '{', '}')) return *json;
    if (auto json = outermost(answer, '[', ']')) return *json;
    return trim_white_space(answer);
}

// The members read, in this order.
constexpr std::array<std::string_view, 4> MEMBERS = {"intent", "confidence", "reasoning", "sub_intent"};
enum Member : std::size_t { INTENT, CONFIDENCE, REASONING, SUB_INTENT };

const std::string* string_member(const std::optional<JsonValue>& m) {
    return m ? std::get_if<std::string>(&m->value) : nullptr;
}

float number_member(const std::optional<JsonValue>& m) {
    if (!m) return 0.0f;
    if (const auto* i = std::get_if<std::int64_t>(&m->value)) return static_cast<float>(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&m->value)) return static_cast<float>(*u);
    if (const auto* d = std::get_if<double>(&m->value)) return static_cast<float>(*d);
    return 0.0f;
}

}  // namespace

std::expected<types::IntentClassification, Error> IntentClassifier::parse_classification_response(
    std::string_view answer) {
    auto members = types::decode_members(cut_json(answer), MEMBERS);
    if (!members) {
        return std::unexpected(Error::intent(
            fmt::format("Failed to parse intent classification: {}", members.error().display())));
    }
    const auto& found = *members;

    types::IntentClassification result;
    const std::string* intent = string_member(found[INTENT]);
    result.intent = intent != nullptr ? types::intent_from_str(*intent) : types::Intent::Unknown;
    result.confidence = number_member(found[CONFIDENCE]);
    const std::string* reasoning = string_member(found[REASONING]);
    result.reasoning = reasoning != nullptr ? *reasoning : "No reasoning provided";
    if (const std::string* sub_intent = string_member(found[SUB_INTENT])) result.sub_intent = *sub_intent;
    return result;
}

}  // namespace gatrix::intent
