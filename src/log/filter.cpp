/*
 * Parses a filter expression into a default level and a list of per-target levels, then decides
 * for each event whether it passes. Parsing collects the directives in written order, drops
 * replaced ones and sorts the rest; enabled relies on that order and stops at the first target
 * that covers the event's.
 */
#include "log/filter.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace gatrix::log {

namespace {

// One above the highest event level, so that no event reaches it.
constexpr int OFF_LEVEL = static_cast<int>(Level::Error) + 1;

using text::iequals;
using text::trim;

// The lowest passing level for a level name, OFF_LEVEL for "off".
std::optional<int> level_from_name(std::string_view name) {
    static constexpr std::string_view NAMES[] = {"trace", "debug", "info", "warn", "error", "off"};
    // The index found is the level itself, so NAMES must stay in the numeric order of Level, with
    // "off" last.
    for (int i = 0; i <= OFF_LEVEL; ++i)
        if (iequals(name, NAMES[i])) return i;
    return std::nullopt;
}

// Module paths: letters, digits, '_', '-', '.' and "::" separators.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
    });
}

bool covers(std::string_view directive_target, std::string_view target) {
    if (!target.starts_with(directive_target)) return false;
    const std::string_view rest = target.substr(directive_target.size());
    return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view expression) {
    Filter filter;
    std::vector<Directive> directives;
    size_t start = 0;
    // With <= an empty piece after a trailing comma is still visited and skipped: "info," has size
    // 5, start becomes 5, then 6, and the loop ends.
    while (start <= expression.size()) {
        size_t comma = expression.find(',', start);
        if (comma == std::string_view::npos) comma = expression.size();
        const std::string_view directive = trim(expression.substr(start, comma - start));
        start = comma + 1;
        if (directive.empty()) continue;

        const size_t eq = directive.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = level_from_name(directive)) {
                // The last bare level name wins: "info,debug" gives debug.
                filter.default_min_ = *level;
            } else if (valid_target(directive)) {
                directives.push_back({std::string(directive), static_cast<int>(Level::Trace)});
            } else {
                return std::nullopt;
            }
            continue;
        }
        const std::string_view target = trim(directive.substr(0, eq));
        // Only the first '=' splits, so "a=b=info" looks up "b=info" as a level and the whole
        // expression is rejected.
        const auto level = level_from_name(trim(directive.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        directives.push_back({std::string(target), *level});
    }

    // A later directive for the same target replaces the earlier one; then longest target first
    // so that the first match is the most specific.
    for (auto& d : directives) {
        std::erase_if(filter.directives_, [&](const Directive& old) { return old.target == d.target; });
        filter.directives_.push_back(std::move(d));
    }
    // Two different targets of equal length cannot both cover the same event target, so the order
    // among equals does not affect the result.
    std::stable_sort(
        filter.directives_.begin(), filter.directives_.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

Filter Filter::parse_or_info(std::string_view expression) {
    if (auto f = parse(expression)) return std::move(*f);
    return *parse("info");
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    int min = default_min_;
    for (const auto& d : directives_) {
        if (covers(d.target, target)) {
            min = d.min_level;
            break;
        }
    }
    // With "info,gatrix::log=debug", a Debug event passes under gatrix::log (1 >= 1) but not under
    // gatrix (1 >= 2).
    return static_cast<int>(level) >= min;
}

}  // namespace gatrix::log
