#pragma once
// The JSON string escaper under the name the JSON writers and the adapters know it by; it is
// defined with the text helpers (text/json_escape.hpp).

#include "text/json_escape.hpp"

namespace gatrix::types {

using text::append_json_string;

}  // namespace gatrix::types
