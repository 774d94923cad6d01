/*
 * Fits user text into a byte budget derived from the model's context size. Text over the budget
 * keeps its two ends around a marker, with both cuts moved to UTF-8 character boundaries.
 */
#include "intent/excerpt.hpp"

#include <algorithm>
#include <limits>

#include "intent/prompts.hpp"

namespace gatrix::intent {

namespace {

constexpr std::size_t BYTES_PER_TOKEN = 3;

// Bytes of the form 10xxxxxx continue a UTF-8 sequence, such as 0xA9 in 0xC3 0xA9.
bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::size_t user_text_budget(std::uint64_t max_context) {
    constexpr std::size_t fixed =
        JSON_ONLY_SYSTEM_PROMPT.size() + CLASSIFICATION_PROMPT.size() + USER_REQUEST_SEPARATOR.size();
    constexpr std::uint64_t most = std::numeric_limits<std::size_t>::max() / BYTES_PER_TOKEN;
    // Clamped before multiplying, so that a huge `max_context` cannot wrap to a small budget; 4096
    // tokens give 12288 bytes before the fixed texts are taken off.
    const std::size_t room = static_cast<std::size_t>(std::min(max_context, most)) * BYTES_PER_TOKEN;
    return room > fixed ? room - fixed : 0;
}

std::string keep_ends(std::string_view text, std::size_t max_bytes) {
    std::string out;
    append_ends(out, text, max_bytes);
    return out;
}

void append_ends(std::string& out, std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        out.append(text);
        return;
    }
    if (max_bytes <= OMITTED_MARKER.size()) {
        out.append(OMITTED_MARKER.substr(0, max_bytes));
        return;
    }
    // With `max_bytes` 100, the 41-byte marker leaves 59: at most 30 for the head and 29 for the
    // tail.
    const std::size_t room = max_bytes - OMITTED_MARKER.size();
    // The head ends before a character that would not fit; the tail starts at a character's
    // first byte. Both only shrink, so the total stays within the room.
    std::size_t head = room - room / 2;
    while (head > 0 && is_continuation(text[head])) --head;
    std::size_t tail_start = text.size() - room / 2;
    while (tail_start < text.size() && is_continuation(text[tail_start])) ++tail_start;

    out.reserve(out.size() + head + OMITTED_MARKER.size() + (text.size() - tail_start));
    out.append(text.substr(0, head)).append(OMITTED_MARKER).append(text.substr(tail_start));
}

}  // namespace gatrix::intent
