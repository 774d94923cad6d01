#pragma once
// Unicode case mapping (full mappings, locale-independent) behind an ASCII fast path.

#include <string>
#include <string_view>

namespace gatrix::types {

// Lower-/upper-cases UTF-8 text by the Unicode case rules. Invalid UTF-8 sequences are kept
// as they are. Pure ASCII input never reaches ICU.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

}  // namespace gatrix::types
