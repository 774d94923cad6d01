#pragma once
// Finding and replacing single values inside a JSON text without parsing it again.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace gatrix::types {

// One past the last byte of the JSON value that starts at `begin` (its first byte, not white
// space). The text must already be known to be valid JSON: nothing is checked, and a text that
// is not can make the scan run past its end.
const char* json_value_end(const char* begin);

// A value of `text` to replace: the one that starts at byte `at`, by `replacement` (JSON text).
struct ValueEdit {
    std::size_t at = 0;
    std::string replacement;
};

// `text` (valid JSON) with each edited value replaced; every other byte is kept. The edits must
// be in ascending order of `at` and must not nest.
std::string replace_values(std::string_view text, const std::vector<ValueEdit>& edits);

}  // namespace gatrix::types
