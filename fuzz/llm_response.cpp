// Arbitrary bytes as the local LLM's reply body: the response decoder never crashes, and a reply
// that decodes carries well-formed records.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = gatrix::types::decode_response(text);
    if (!decoded) {
        const auto& e = decoded.error();
        if (e.line == 0 || e.column == 0) std::abort();
        return 0;
    }
    // The text form of every answer is what classification reads; it must be computable.
    for (const auto& choice : decoded->choices) (void)choice.message.content.text_content();
    return 0;
}
