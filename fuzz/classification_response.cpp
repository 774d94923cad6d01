// Any bytes as the local LLM's answer: reading it must never crash nor touch memory outside it.
// libFuzzer hands over a buffer of exactly `size` bytes, so AddressSanitizer catches any read
// past either end of the answer.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "intent/intent_classifier.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    auto result = gatrix::intent::IntentClassifier::parse_classification_response(answer);
    if (!result) (void)result.error().display();
    return 0;
}
