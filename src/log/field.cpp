#include <fmt/format.h>

#include "log/log.hpp"

namespace gatrix::log {

namespace {

// Length of the UTF-8 sequence starting at `s[i]` and its code point; 0 when the bytes there do
// not form one (stray continuation byte, truncated or overlong sequence, surrogate).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace

bool plain_field(std::string_view text) noexcept {
    if (text.size() > FIELD_LIMIT) return false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '\\' || c >= 0x80) return false;
    }
    return true;
}

void append_field(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    char escape[8];
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(text, i, cp);
        std::string_view piece;
        if (len == 0) {
            piece = std::string_view(
                escape, fmt::format_to(escape, "\\x{:02x}", static_cast<unsigned char>(text[i])));
        } else if (cp == '\n') {
            piece = "\\n";
        } else if (cp == '\r') {
            piece = "\\r";
        } else if (cp == '\t') {
            piece = "\\t";
        } else if (cp == '\\') {
            piece = "\\\\";
        } else if (is_control(cp)) {
            piece = std::string_view(escape, fmt::format_to(escape, "\\u{:04x}", static_cast<unsigned>(cp)));
        } else {
            piece = text.substr(i, len);
        }
        // Whole escapes and whole characters only: the cut never splits either.
        if (out.size() - start + piece.size() > FIELD_LIMIT) {
            fmt::format_to(std::back_inserter(out), "...[cut: {} bytes in all]", text.size());
            return;
        }
        out += piece;
        i += len == 0 ? 1 : len;
    }
}

}  // namespace gatrix::log
