#pragma once
// When a local answer can stand in for the model's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/chat.hpp"
#include "types/pipeline.hpp"

namespace gatrix::pipeline {

// Why a request routed local_only must still go to the model, or std::nullopt when a local
// answer serves it. A local answer serves only a conversation's first question, asked in few
// words, that wants plain text: no tools offered, no tool call or result anywhere, no structured
// output, no assistant turn before the last user message, and that message's text at most
// `max_user_bytes` bytes (0: nothing is answered locally). Never fails.
std::optional<std::string> local_answer_refusal(const std::vector<types::ChatMessage>& messages,
                                                const types::RequestTraits& traits,
                                                std::uint64_t max_user_bytes);

}  // namespace gatrix::pipeline
