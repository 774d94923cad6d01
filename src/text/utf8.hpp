#pragma once
// Strict UTF-8 decoding, one sequence at a time.

#include <cstddef>
#include <string_view>

namespace gatrix::text {

// Length of the UTF-8 sequence starting at `s[i]` (i < s.size()), with its code point in `cp`;
// 0 when the bytes there do not form one (stray continuation byte, truncated or overlong
// sequence, surrogate, beyond U+10FFFF).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) noexcept;

// Whether all of `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s) noexcept;

}  // namespace gatrix::text
