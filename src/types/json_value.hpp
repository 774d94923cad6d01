#pragma once
// Free JSON: a value tree for data the program carries without a record of its own (the
// `parameters` of a tool function). Integers stay exact within 64 bits, other numbers are
// doubles; object members are kept in ascending byte order of their keys, one per key.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace gatrix::types {

struct JsonValue {
    using Array = std::vector<JsonValue>;
    using Object = std::vector<std::pair<std::string, JsonValue>>;  // sorted by key, unique keys
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>
        value = nullptr;

    bool operator==(const JsonValue&) const = default;
};

}  // namespace gatrix::types
