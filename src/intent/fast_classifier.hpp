#pragma once
// FastClassifier: fixed keyword rules over the latest user message, the fallback whenever the
// local LLM cannot classify a request.

#include <vector>

#include "types/chat.hpp"
#include "types/intent.hpp"

namespace gatrix::intent {

// Stateless; safe to call from any thread.
class FastClassifier {
public:
    // Classifies the last user message of `messages` by the first keyword rule whose keyword
    // occurs in its lower-cased text. Never fails, never logs; `sub_intent` is always absent.
    // Without a user message, or when it is empty: Unknown, 0.3, "No user message found".
    static types::IntentClassification classify_fast(const std::vector<types::ChatMessage>& messages);
};

}  // namespace gatrix::intent
