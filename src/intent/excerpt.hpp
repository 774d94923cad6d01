#pragma once
// Shortening the user's text before it goes into a classification prompt.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gatrix::intent {

// Placed where the middle of an over-long text was left out.
inline constexpr std::string_view OMITTED_MARKER = "\n[... middle of the request omitted ...]\n";

// Bytes of user text a classification prompt may carry for a local model whose context holds
// `max_context` tokens: about three bytes per token, less the fixed texts sent with it. Zero when
// the fixed texts alone fill the context.
std::size_t user_text_budget(std::uint64_t max_context);

// `text` itself when it fits in `max_bytes`; otherwise its beginning and its end, about half of
// the room each, with OMITTED_MARKER between, at most `max_bytes` long in all (just the marker's
// longest prefix that fits when not even the marker fits). Never splits a UTF-8 sequence.
std::string keep_ends(std::string_view text, std::size_t max_bytes);
// The same, appended to `out`.
void append_ends(std::string& out, std::string_view text, std::size_t max_bytes);

}  // namespace gatrix::intent
