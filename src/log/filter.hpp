#pragma once
// Level filter: which events pass, decided per target.
//
// An expression is a comma-separated list of directives. A level name (trace, debug, info, warn,
// error, off; any letter case) sets the default level. `target=level` sets the level of that
// target and of every target below it ("gatrix" covers "gatrix::server" but not "gatrixd"); the
// longest matching target wins, and a later directive for the same target replaces an earlier
// one. A bare word that is not a level name enables that target at every level. Without a level
// directive the default is off.
//
// Plain value; immutable once built, so safe to share between threads.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace gatrix::log {

class Filter {
public:
    // Parses an expression; nullopt when any directive is malformed or names an unknown level.
    static std::optional<Filter> parse(std::string_view expression);
    // Parses an expression, falling back to "info" when it does not parse.
    static Filter parse_or_info(std::string_view expression);

    bool enabled(Level level, std::string_view target) const noexcept;

private:
    struct Directive {
        std::string target;
        int min_level;  // lowest passing level
    };

    int default_min_ = static_cast<int>(Level::Error) + 1;  // lowest passing level; above Error is off
    std::vector<Directive> directives_;                     // sorted by target length, longest first
};

}  // namespace gatrix::log
