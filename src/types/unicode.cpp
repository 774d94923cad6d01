#include "types/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <cstdint>

namespace gatrix::types {

namespace {

// Written without early exits or branches so that the compiler vectorises them: user texts of
// many kilobytes pass through here on every request.
bool is_ascii(std::string_view text) {
    unsigned char seen = 0;
    for (const char c : text) seen |= static_cast<unsigned char>(c);
    return seen < 0x80;
}

// Adds `delta` to every byte in [first, first + 25]; the others stay as they are.
std::string shift_ascii_range(std::string_view text, char first, int delta) {
    std::string out(text);
    for (char& c : out) {
        const auto offset =
            static_cast<unsigned char>(static_cast<unsigned char>(c) - static_cast<unsigned char>(first));
        c = static_cast<char>(c + (offset < 26 ? delta : 0));
    }
    return out;
}

// ICU's UTF-8 case mapping passes ill-formed sequences through unchanged, which is what callers
// want for text that came off the wire. The empty locale is the root locale: no Turkish dotless i
// or Greek accent rules creep in from the machine's settings.
template <typename Map>
std::string map_with_icu(std::string_view text, Map map) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(text);  // beyond ICU's lengths
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    map("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
    if (is_ascii(text)) return shift_ascii_range(text, 'A', 'a' - 'A');
    return map_with_icu(text, [](auto&&... args) { icu::CaseMap::utf8ToLower(args...); });
}

std::string to_upper(std::string_view text) {
    if (is_ascii(text)) return shift_ascii_range(text, 'a', 'A' - 'a');
    return map_with_icu(text, [](auto&&... args) { icu::CaseMap::utf8ToUpper(args...); });
}

}  // namespace gatrix::types
