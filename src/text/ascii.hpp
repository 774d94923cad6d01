#pragma once
// ASCII helpers for the protocol and configuration texts (header names and values, media types,
// log level names): no locale, no allocation.

#include <string_view>

namespace gatrix::text {

// Equal but for the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b) noexcept;

// `s` without leading and trailing spaces, tabs, CRs and LFs.
std::string_view trim(std::string_view s) noexcept;

// A token of HTTP: one or more letters, digits or any of !#$%&'*+-.^_`|~ (a header name, a media
// type or subtype).
bool is_token(std::string_view s) noexcept;

}  // namespace gatrix::text
