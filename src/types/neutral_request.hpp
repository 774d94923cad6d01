#pragma once
// What a protocol's decoder hands the pipeline of a request whose body it does not rewrite (the
// Messages API, the Responses API): the messages in the neutral vocabulary of the chat records,
// where each text that may be shortened stands in the body, and what the messages alone do not
// show. Each protocol's record says what of its request becomes which message.

#include <cstddef>
#include <string>
#include <vector>

#include "types/chat.hpp"
#include "types/pipeline.hpp"

namespace gatrix::types {

struct NeutralRequest {
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    std::string model;
    std::size_t model_at = NONE;  // where the `model` JSON string starts
    bool stream = false;          // `stream` is `true`
    // The request's messages, in its order.
    std::vector<ChatMessage> messages;
    // Per message, per piece (0 for a plain text, the part's index for parts): where the JSON
    // string of that text starts, for the texts the protocol lets the pipeline edit; NONE for
    // every other, which is never edited.
    std::vector<std::vector<std::size_t>> text_at;
    // Per message, the number (from 1) of the protocol's message or item it came from; 0 for
    // one that stands outside them.
    std::vector<std::size_t> numbers;
    RequestTraits traits;
    // Where the last User message's content stands when it is a plain string; NONE otherwise.
    std::size_t user_text_at = NONE;
};

}  // namespace gatrix::types
