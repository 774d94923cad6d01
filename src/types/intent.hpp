#pragma once
// The classification and routing vocabulary.

#include <optional>
#include <string>
#include <string_view>

namespace gatrix::types {

enum class Intent { Shell, SimpleCode, Debug, Architecture, Exploration, Review, Meta, Vision, Unknown };

// "SHELL", "SIMPLE_CODE", ..., "UNKNOWN".
std::string_view intent_name(Intent intent);
// Unicode upper-casing, then an exact match with the names ("SIMPLECODE" also gives
// SimpleCode); anything else, "UNKNOWN" and the empty text included, gives Unknown. Never fails.
Intent intent_from_str(std::string_view text);

enum class Route { LocalOnly, LocalThenRemote, RemoteOnly, Cached };

// "local_only", "local_then_remote", "remote_only", "cached".
std::string_view route_name(Route route);

struct IntentClassification {
    Intent intent = Intent::Unknown;
    float confidence = 0.0f;
    std::string reasoning;
    std::optional<std::string> sub_intent;
    bool operator==(const IntentClassification&) const = default;
};

}  // namespace gatrix::types
