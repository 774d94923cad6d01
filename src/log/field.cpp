/*
 * Renders arbitrary text for a log line so that line breaks, control characters and broken bytes
 * show as escapes and the length stays bounded. plain_field answers cheaply whether text can be
 * used as it is; append_field does the full work, character by character.
 */
#include <fmt/format.h>

#include "log/log.hpp"
#include "text/utf8.hpp"

namespace gatrix::log {

namespace {

using text::utf8_sequence;

bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace

bool plain_field(std::string_view text) noexcept {
    if (text.size() > FIELD_LIMIT) return false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Errs towards false: append_field would keep a valid "é" unchanged, but recognising it
        // takes decoding.
        if (c < 0x20 || c == 0x7F || c == '\\' || c >= 0x80) return false;
    }
    return true;
}

void append_field(std::string& out, std::string_view text) {
    // FIELD_LIMIT applies to what this call adds, not to text already in out.
    const std::size_t start = out.size();
    char escape[8];
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(text, i, cp);
        std::string_view piece;
        if (len == 0) {
            // Escapes one byte, then resumes at the next: a stray 0xFF becomes \xff.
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
