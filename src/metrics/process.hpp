#pragma once
// The standard process_* metrics, read from /proc at each scrape.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gatrix::metrics {

// What is known of the process; a figure that could not be read is absent and not exposed.
struct ProcessFigures {
    std::optional<double> cpu_seconds;
    std::optional<std::uint64_t> resident_bytes;
    std::optional<std::uint64_t> virtual_bytes;
    std::optional<std::uint64_t> open_fds;
    std::optional<std::uint64_t> max_fds;
    std::optional<double> start_time_seconds;
};

// Reads the figures of the calling process. Never fails: unreadable files leave figures absent.
ProcessFigures read_process_figures();

// CPU seconds (user + system) and the start time in clock ticks since boot, from the text of a
// /proc/<pid>/stat file. The command name in parentheses may hold blanks and parentheses.
struct StatFields {
    std::uint64_t user_ticks = 0;
    std::uint64_t system_ticks = 0;
    std::uint64_t start_ticks = 0;
};
std::optional<StatFields> parse_stat(std::string_view stat);

// The `btime` line of /proc/stat: the boot time in Unix seconds.
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat);

// Appends the process_ families for the figures present.
void render_process(std::string& out, const ProcessFigures& figures);

}  // namespace gatrix::metrics
