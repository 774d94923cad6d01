#include "types/unicode.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "text/icu.hpp"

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

// One case map per thread: ICU's are cheap to use but not to open.
class CaseMap {
public:
    explicit CaseMap(const text::icu::Functions& icu) : icu_(icu) {
        UErrorCode status = U_ZERO_ERROR;
        // The empty locale is the root locale: no Turkish dotless i or Greek accent rules creep
        // in from the machine's settings.
        map_ = icu_.casemap_open("", 0, &status);
        if (U_FAILURE(status)) map_ = nullptr;
    }
    ~CaseMap() {
        if (map_) icu_.casemap_close(map_);
    }
    CaseMap(const CaseMap&) = delete;
    CaseMap& operator=(const CaseMap&) = delete;
    const UCaseMap* get() const { return map_; }

private:
    const text::icu::Functions& icu_;
    UCaseMap* map_ = nullptr;
};

using Utf8Map = decltype(text::icu::Functions::utf8_to_lower);

// ICU's UTF-8 case mapping passes ill-formed sequences through unchanged, which is what callers
// want for text that came off the wire. Without ICU only ASCII letters are mapped.
std::string map_with_icu(std::string_view text, Utf8Map text::icu::Functions::*which, char first, int delta) {
    const text::icu::Functions* icu = text::icu::functions();
    if (!icu || text.size() > static_cast<std::size_t>(INT32_MAX / 2))
        return shift_ascii_range(text, first, delta);
    thread_local CaseMap case_map(*icu);
    if (!case_map.get()) return shift_ascii_range(text, first, delta);
    const Utf8Map map = icu->*which;
    const auto length = static_cast<int32_t>(text.size());
    std::string out(text.size() + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed =
        map(case_map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(), length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(needed), '\0');
        status = U_ZERO_ERROR;
        needed =
            map(case_map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(), length, &status);
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(needed));
    return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
    if (is_ascii(text)) return shift_ascii_range(text, 'A', 'a' - 'A');
    return map_with_icu(text, &text::icu::Functions::utf8_to_lower, 'A', 'a' - 'A');
}

std::string to_upper(std::string_view text) {
    if (is_ascii(text)) return shift_ascii_range(text, 'a', 'A' - 'a');
    return map_with_icu(text, &text::icu::Functions::utf8_to_upper, 'a', 'A' - 'a');
}

}  // namespace gatrix::types
