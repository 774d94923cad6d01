#include "intent/intent_classifier.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "intent/excerpt.hpp"
#include "intent/prompts.hpp"
#include "log/log.hpp"
#include "text/ascii.hpp"

namespace gatrix::intent {

namespace {

constexpr std::string_view LOG_TARGET = "gatrix::intent";

using types::Intent;
using types::Route;

bool listed(const std::vector<std::string>& names, std::string_view name) {
    return std::ranges::any_of(names, [&](const std::string& entry) { return text::iequals(entry, name); });
}

// The shortest decimal that reads back as the same float, without exponent: 0.3, 0.75, 1.
std::string confidence_text(float confidence) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, confidence, std::chars_format::fixed);
    if (ec != std::errc{}) return "?";  // 64 bytes hold every float in fixed form
    return std::string(buffer, end);
}

}  // namespace

namespace {

// Stands for the user's text while the classification request is cut around it: a control
// character, escaped as "\u0001", which none of the fixed texts holds.
constexpr std::string_view TEXT_MARK = "\x01";
constexpr std::string_view ESCAPED_TEXT_MARK = "\\u0001";

// The JSON string `json` (quotes included) as it may go into a prompt unchanged: only short
// escapes (a "\u" one might stand for a lone surrogate, which is not passed on as it came).
std::optional<std::string_view> plain_json_string(std::string_view json) {
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
    json = json.substr(1, json.size() - 2);
    if (json.find("\\u") != std::string_view::npos) return std::nullopt;
    return json;
}

}  // namespace

IntentClassifier::IntentClassifier(llm::LlmClient llm_client, config::RoutingConfig routing)
    : llm_client_(std::move(llm_client)), routing_(std::move(routing)) {
    std::string marked;
    marked.append(CLASSIFICATION_PROMPT).append(USER_REQUEST_SEPARATOR).append(TEXT_MARK);
    std::vector<types::ChatMessage> request;
    request.push_back(types::make_message(types::MessageRole::User, std::move(marked)));
    const std::string body =
        llm_client_.encode_chat_request(std::move(request), JSON_ONLY_SYSTEM_PROMPT, std::nullopt);
    // The user's message comes last, and only numbers and literals follow it.
    const std::size_t at = body.rfind(ESCAPED_TEXT_MARK);
    if (at == std::string::npos) return;
    body_head_ = body.substr(0, at);
    body_tail_ = body.substr(at + ESCAPED_TEXT_MARK.size());
}

namespace {

// The last user message when it says something.
const types::ChatMessage* message_to_classify(const std::vector<types::ChatMessage>& messages) {
    const types::ChatMessage* user = types::last_user_message(messages);
    return user != nullptr && !user->content.empty() ? user : nullptr;
}

}  // namespace

bool IntentClassifier::asks_llm(const std::vector<types::ChatMessage>& messages) {
    return message_to_classify(messages) != nullptr;
}

boost::asio::awaitable<std::expected<types::IntentClassification, Error>> IntentClassifier::classify(
    const std::vector<types::ChatMessage>& messages, std::string_view user_text_json) const {
    const types::ChatMessage* user = message_to_classify(messages);
    if (user == nullptr) {
        co_return types::IntentClassification{Intent::Unknown, 0.0f, "No user message found", std::nullopt};
    }

    // A huge paste cannot fit the local model's context: the call could only fail, slowly. Its
    // beginning and end carry most of what the request is about.
    // A plain text is read in place; only a text in parts is joined first.
    const std::string* plain = user->content.text();
    const std::string joined = plain != nullptr ? std::string() : user->content.text_content();
    const std::string_view user_text = plain != nullptr ? std::string_view(*plain) : std::string_view(joined);
    const std::size_t budget = user_text_budget(llm_client_.config().max_context);
    std::string body;
    const auto as_sent = plain_json_string(user_text_json);
    if (plain != nullptr && as_sent && user_text.size() <= budget && !body_head_.empty()) {
        // The whole text goes, and the client's JSON of it already is what escaping it would
        // give (up to equivalent escapes): it is copied between the fixed parts.
        body.reserve(body_head_.size() + as_sent->size() + body_tail_.size());
        body.append(body_head_).append(*as_sent).append(body_tail_);
    } else {
        std::string request_text;
        request_text.reserve(CLASSIFICATION_PROMPT.size() + USER_REQUEST_SEPARATOR.size() +
                             std::min(user_text.size(), budget));
        request_text.append(CLASSIFICATION_PROMPT).append(USER_REQUEST_SEPARATOR);
        append_ends(request_text, user_text, budget);
        std::vector<types::ChatMessage> request;
        request.push_back(types::make_message(types::MessageRole::User, std::move(request_text)));
        body = llm_client_.encode_chat_request(std::move(request), JSON_ONLY_SYSTEM_PROMPT, std::nullopt);
    }
    auto response = co_await llm_client_.send_chat_request(std::move(body));
    if (!response) co_return std::unexpected(std::move(response.error()));

    const std::string answer =
        response->choices.empty() ? std::string() : response->choices.front().message.content.text_content();
    co_return parse_classification_response(answer);
}

Route IntentClassifier::make_routing_decision(const types::IntentClassification& classification) const {
    const std::string_view name = types::intent_name(classification.intent);
    const float c = classification.confidence;

    if (listed(routing_.local_only_intents, name)) {
        GATRIX_DEBUG(LOG_TARGET, "Routing: {} -> LOCAL_ONLY (explicit)", name);
        return Route::LocalOnly;
    }
    if (listed(routing_.remote_only_intents, name)) {
        GATRIX_DEBUG(LOG_TARGET, "Routing: {} -> REMOTE_ONLY (explicit)", name);
        return Route::RemoteOnly;
    }
    if (c >= routing_.confidence_threshold) {  // false for NaN: an incomparable value is not confident
        switch (classification.intent) {
            case Intent::Shell:
            case Intent::Meta:
                GATRIX_DEBUG(LOG_TARGET, "Routing: {} -> LOCAL_ONLY (high confidence)", name);
                return Route::LocalOnly;
            case Intent::SimpleCode:
            case Intent::Debug:
            case Intent::Review:
            case Intent::Vision:
                GATRIX_DEBUG(LOG_TARGET, "Routing: {} -> LOCAL_THEN_REMOTE", name);
                return Route::LocalThenRemote;
            case Intent::Architecture:
            case Intent::Exploration:
                GATRIX_DEBUG(LOG_TARGET, "Routing: {} -> REMOTE_ONLY", name);
                return Route::RemoteOnly;
            case Intent::Unknown:
                if (routing_.uncertain_fallback_to_remote) {
                    GATRIX_DEBUG(LOG_TARGET, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)");
                    return Route::RemoteOnly;
                }
                GATRIX_DEBUG(LOG_TARGET, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE");
                return Route::LocalThenRemote;
        }
    }
    if (routing_.uncertain_fallback_to_remote) {
        GATRIX_DEBUG(LOG_TARGET, "Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", name,
                     confidence_text(c));
        return Route::RemoteOnly;
    }
    GATRIX_DEBUG(LOG_TARGET, "Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", name,
                 confidence_text(c));
    return Route::LocalThenRemote;
}

}  // namespace gatrix::intent
