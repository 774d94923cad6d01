#include "types/intent.hpp"

#include <array>
#include <utility>

#include "types/unicode.hpp"

namespace gatrix::types {

std::string_view intent_name(Intent intent) {
    switch (intent) {
        case Intent::Shell: return "SHELL";
        case Intent::SimpleCode: return "SIMPLE_CODE";
        case Intent::Debug: return "DEBUG";
        case Intent::Architecture: return "ARCHITECTURE";
        case Intent::Exploration: return "EXPLORATION";
        case Intent::Review: return "REVIEW";
        case Intent::Meta: return "META";
        case Intent::Vision: return "VISION";
        case Intent::Unknown: return "UNKNOWN";
    }
    return "UNKNOWN";
}

Intent intent_from_str(std::string_view text) {
    // "UNKNOWN" is deliberately absent: it falls through to the default like any other word.
    static constexpr std::array<std::pair<std::string_view, Intent>, 9> SPELLINGS{{
        {"SHELL", Intent::Shell},
        {"SIMPLE_CODE", Intent::SimpleCode},
        {"SIMPLECODE", Intent::SimpleCode},
        {"DEBUG", Intent::Debug},
        {"ARCHITECTURE", Intent::Architecture},
        {"EXPLORATION", Intent::Exploration},
        {"REVIEW", Intent::Review},
        {"META", Intent::Meta},
        {"VISION", Intent::Vision},
    }};
    const std::string upper = to_upper(text);
    for (const auto& [spelling, intent] : SPELLINGS) {
        if (upper == spelling) return intent;
    }
    return Intent::Unknown;
}

std::string_view route_name(Route route) {
    switch (route) {
        case Route::LocalOnly: return "local_only";
        case Route::LocalThenRemote: return "local_then_remote";
        case Route::RemoteOnly: return "remote_only";
        case Route::Cached: return "cached";
    }
    return "remote_only";
}

}  // namespace gatrix::types
