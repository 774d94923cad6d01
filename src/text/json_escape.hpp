#pragma once
// The one JSON string escaper of the program: only the escapes JSON requires.
//
// It lives with the text helpers, below both the JSON types and the error values, so that the
// error bodies can be written without the error module depending on the request types.

#include <string>
#include <string_view>

namespace gatrix::text {

// Appends `text` to `out` as a JSON string literal, quotes included. Escapes the quotation mark,
// the reverse solidus and control characters below 0x20 (as \b \t \n \f \r or \u00XX); every
// other byte, non-ASCII included, is copied unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace gatrix::text
