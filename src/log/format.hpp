#pragma once
// The text form of one log line, and the names of the daily log files.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace gatrix::log {

using Clock = std::chrono::system_clock;

// Whether colour codes are written, given the value of NO_COLOR (nullptr when unset): only a
// non-empty value that is valid UTF-8 switches them off.
bool colours_wanted(const char* no_color);

// "2025-01-15T10:30:00.123456Z": UTC, RFC 3339, microseconds.
std::string format_timestamp(Clock::time_point time);

// Days since 1970-01-01 in UTC; the file writer rolls when it changes.
std::int64_t utc_day(Clock::time_point time);

// "<prefix>.YYYY-MM-DD" for the UTC date of `time`.
std::string daily_file_name(std::string_view prefix, Clock::time_point time);

// One whole line, line feed included: timestamp, level right-aligned in five, "ThreadId(NN)"
// when `thread_id` is non-zero, target, ": ", message. With `colours` the level is coloured and
// the target dimmed.
std::string format_line(Clock::time_point time, Level level, unsigned thread_id, std::string_view target,
                        std::string_view message, bool colours);

// A line formatted once for both outputs: `text` is the console form (with the thread
// identifier); the file form is the same text without the `thread_length` bytes at
// `thread_at` ("ThreadId(NN) ").
struct FormattedLine {
    std::string text;
    std::size_t thread_at = 0;
    std::size_t thread_length = 0;

    // The file form into `out`, whose text it replaces.
    void without_thread(std::string& out) const;
};
FormattedLine format_console_line(Clock::time_point time, Level level, unsigned thread_id,
                                  std::string_view target, std::string_view message, bool colours);
// The same into `line` (whose text it replaces), for a caller that keeps the capacity.
void format_console_line(FormattedLine& line, Clock::time_point time, Level level, unsigned thread_id,
                         std::string_view target, std::string_view message, bool colours);

// A small number for the calling thread: 1 for the thread that started the process, then 2, 3, ...
// in the order threads first ask.
unsigned current_thread_number();

}  // namespace gatrix::log
