#include "types/json_span.hpp"

#include <string.h>

namespace gatrix::types {

namespace {

// One past the closing quote of the string whose opening quote is at `p`.
const char* string_end(const char* p) {
    for (++p;; ++p) {
        // Valid JSON: a closing quote comes. The C library finds it many bytes at a time.
        p = static_cast<const char*>(::rawmemchr(p, '"'));
        // An odd run of backslashes before the quote escapes it.
        std::size_t backslashes = 0;
        for (const char* b = p - 1; *b == '\\'; --b) ++backslashes;
        if (backslashes % 2 == 0) return p + 1;
    }
}

}  // namespace

const char* json_value_end(const char* p) {
    switch (*p) {
        case '"': return string_end(p);
        case '{':
        case '[': {
            int depth = 0;
            for (;;) {
                const char c = *p;
                if (c == '"') {
                    p = string_end(p);
                    continue;
                }
                if (c == '{' || c == '[') ++depth;
                if ((c == '}' || c == ']') && --depth == 0) return p + 1;
                ++p;
            }
        }
        default:  // number, true, false, null
            while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || *p == '-' || *p == '+' ||
                   *p == '.' || *p == 'E')
                ++p;
            return p;
    }
}

std::string replace_values(std::string_view text, const std::vector<ValueEdit>& edits) {
    std::size_t size = text.size();
    for (const ValueEdit& edit : edits) size += edit.replacement.size();
    std::string out;
    out.reserve(size);
    std::size_t copied = 0;
    for (const ValueEdit& edit : edits) {
        const std::size_t end = static_cast<std::size_t>(json_value_end(text.data() + edit.at) - text.data());
        out.append(text.substr(copied, edit.at - copied));
        out.append(edit.replacement);
        copied = end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace gatrix::types
