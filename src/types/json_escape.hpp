#pragma once
// The one JSON string escaper of the program: only the escapes JSON requires.

#include <string>
#include <string_view>

namespace gatrix::types {

// Appends `text` to `out` as a JSON string literal, quotes included. Escapes the quotation mark,
// the reverse solidus and control characters below 0x20 (as \b \t \n \f \r or \u00XX); every
// other byte, non-ASCII included, is copied unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace gatrix::types
