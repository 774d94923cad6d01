#pragma once
// ASCII helpers for the protocol and configuration texts (header names and values, media types,
// log level names): no locale, no allocation.

#include <cstddef>
#include <string_view>

namespace gatrix::text {

namespace detail {
bool iequals_same_size(const char* a, const char* b, std::size_t size) noexcept;
}

// Equal but for the case of ASCII letters. Inline for the length check, which settles most of
// the comparisons of header names against the names a caller looks for.
inline bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && detail::iequals_same_size(a.data(), b.data(), a.size());
}

// `s` without leading and trailing spaces, tabs, CRs and LFs.
std::string_view trim(std::string_view s) noexcept;

// A token of HTTP: one or more letters, digits or any of !#$%&'*+-.^_`|~ (a header name, a media
// type or subtype).
bool is_token(std::string_view s) noexcept;

}  // namespace gatrix::text
