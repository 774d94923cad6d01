#include "types/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <cstdint>

namespace gatrix::types {

namespace {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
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
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    return map_with_icu(text, [](auto&&... args) { icu::CaseMap::utf8ToLower(args...); });
}

std::string to_upper(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    }
    return map_with_icu(text, [](auto&&... args) { icu::CaseMap::utf8ToUpper(args...); });
}

}  // namespace gatrix::types
