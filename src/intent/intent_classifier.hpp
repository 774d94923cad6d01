#pragma once
// IntentClassifier: classification of a request by the local LLM, reading of the model's answer,
// and the routing decision that turns a classification into a route.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "llm/llm_client.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace gatrix::intent {

// Holds the pipeline's LLM client and its own copy of the `routing` section; both are only read
// after construction, so one classifier may serve any number of concurrent calls.
class IntentClassifier {
public:
    IntentClassifier(llm::LlmClient llm_client, config::RoutingConfig routing);

    // Asks the local LLM to classify the last user message. Without a user message, or when it
    // is empty, succeeds at once with Unknown, 0.0, "No user message found" and sends nothing.
    // Fails with the LLM client's error (already logged there) or with an Intent error when the
    // answer holds no readable JSON. Logs nothing itself. `messages` must outlive the call.
    // `user_text_json`, when given, is the client's JSON string (quotes included) that the last
    // user message's text was decoded from: when it can go into the prompt as it stands, the text
    // is not escaped anew. The prompt says the same either way.
    boost::asio::awaitable<std::expected<types::IntentClassification, Error>> classify(
        const std::vector<types::ChatMessage>& messages, std::string_view user_text_json = {}) const;

    // Whether `classify` would ask the LLM: the last user message exists and is not empty.
    static bool asks_llm(const std::vector<types::ChatMessage>& messages);

    // Cuts the JSON text out of a model's answer (fenced block, outermost braces, outermost
    // brackets, or the trimmed answer) and reads its members leniently: a missing or mistyped
    // member takes its default, a value that is not an object gives all defaults. Fails with an
    // Intent error only when the cut-out text is not one JSON value. Never reads outside `answer`.
    static std::expected<types::IntentClassification, Error> parse_classification_response(
        std::string_view answer);

    // Explicit lists first (ASCII case-insensitive names), then the confidence threshold. Never
    // returns Cached. Writes one DEBUG line under "gatrix::intent" per decision.
    types::Route make_routing_decision(const types::IntentClassification& classification) const;

    const config::RoutingConfig& routing() const { return routing_; }

private:
    llm::LlmClient llm_client_;
    config::RoutingConfig routing_;
    // The classification request's body around the user's text, as the LLM client encodes it
    // (both empty when it could not be cut there): the text's JSON goes between them.
    std::string body_head_;
    std::string body_tail_;
};

}  // namespace gatrix::intent
