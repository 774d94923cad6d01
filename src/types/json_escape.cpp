#include "types/json_escape.hpp"

namespace gatrix::types {

namespace {

// Escape needed for each byte: 0 none, 'u' for \u00XX, otherwise the letter after the backslash.
constexpr auto ESCAPES = [] {
    struct Table {
        char e[256] = {};
    } t;
    for (int c = 0; c < 0x20; ++c) t.e[c] = 'u';
    t.e['\b'] = 'b';
    t.e['\t'] = 't';
    t.e['\n'] = 'n';
    t.e['\f'] = 'f';
    t.e['\r'] = 'r';
    t.e['"'] = '"';
    t.e['\\'] = '\\';
    return t;
}();

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    size_t run_start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char esc = ESCAPES.e[static_cast<unsigned char>(text[i])];
        if (esc == 0) continue;
        out.append(text.data() + run_start, i - run_start);
        out.push_back('\\');
        if (esc == 'u') {
            const auto c = static_cast<unsigned char>(text[i]);
            out.append("u00");
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        } else {
            out.push_back(esc);
        }
        run_start = i + 1;
    }
    out.append(text.data() + run_start, text.size() - run_start);
    out.push_back('"');
}

}  // namespace gatrix::types
