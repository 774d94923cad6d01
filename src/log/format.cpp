/*
 * Builds the text of log lines and the dates used for daily file names. A line is assembled in a
 * single buffer from timestamp, level, optional thread number, target and message, and the
 * position of the thread part is recorded so that a copy without it can be cut out later without
 * formatting again. The timestamp cache and the thread number are kept per thread; the only state
 * threads share and change is the atomic counter that hands out numbers.
 */
#include "log/format.hpp"

#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "text/utf8.hpp"

namespace gatrix::log {

namespace {

// Indexed by Level and padded to five characters, so that the text after it lines up.
constexpr std::string_view LEVEL_TEXT[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view LEVEL_COLOUR[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view RESET = "\x1b[0m";

struct CivilDate {
    int year;
    unsigned month;
    unsigned day;
};

CivilDate civil_date(std::chrono::sys_days days) {
    const std::chrono::year_month_day ymd{days};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
            static_cast<unsigned>(ymd.day())};
}

// The process's first thread is the one that runs static initialisation.
const std::thread::id MAIN_THREAD = std::this_thread::get_id();
// Starts at 2 because 1 is reserved for the main thread.
std::atomic<unsigned> next_thread_number{2};

}  // namespace

// Null or empty leaves colours on. Any other valid UTF-8 value turns them off, even "0"; a value
// that is not valid UTF-8 counts as if it were not set.
bool colours_wanted(const char* no_color) {
    if (no_color == nullptr || no_color[0] == '\0') return true;
    return !text::is_valid_utf8(no_color);
}

namespace {

// Writes `value` as exactly `width` decimal digits (value < 10^width).
char* put_digits(char* at, unsigned value, int width) {
    // Fills from the right, which yields the leading zeros: 7 with width 2 becomes "07". Digits
    // beyond the width would be lost.
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + width;
}

// The longest timestamp: a year of up to six digits and its sign, formatted in full.
constexpr std::size_t TIMESTAMP_ROOM = 40;

// Every log line starts with this; writes at most TIMESTAMP_ROOM bytes and returns how many.
// Lines come many to a second: each thread keeps the text up to the second and writes only the
// microseconds anew.
std::size_t write_timestamp(char* out, Clock::time_point time) {
    // Rounding down, not towards zero, keeps the fraction non-negative for times before 1970 too.
    const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
    const auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
    struct Second {
        std::chrono::sys_seconds at{std::chrono::sys_seconds::min()};
        char text[19];  // 2024-02-29T23:59:59
    };
    thread_local Second cached;
    if (seconds != cached.at) {
        const auto days = std::chrono::floor<std::chrono::days>(seconds);
        const CivilDate date = civil_date(days);
        // The cached text has room for exactly four year digits. Other years are formatted in full
        // on each call and leave the cache as it was.
        if (date.year < 0 || date.year > 9999) {
            const std::chrono::hh_mm_ss hms{micros - days};
            return fmt::format_to_n(out, TIMESTAMP_ROOM, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                                    date.year, date.month, date.day, hms.hours().count(),
                                    hms.minutes().count(), hms.seconds().count(), hms.subseconds().count())
                .size;
        }
        const std::chrono::hh_mm_ss hms{seconds - days};
        char* at = put_digits(cached.text, static_cast<unsigned>(date.year), 4);
        *at++ = '-';
        at = put_digits(at, date.month, 2);
        *at++ = '-';
        at = put_digits(at, date.day, 2);
        *at++ = 'T';
        at = put_digits(at, static_cast<unsigned>(hms.hours().count()), 2);
        *at++ = ':';
        at = put_digits(at, static_cast<unsigned>(hms.minutes().count()), 2);
        *at++ = ':';
        put_digits(at, static_cast<unsigned>(hms.seconds().count()), 2);
        // Set only after the text is complete, so that at and text describe the same second.
        cached.at = seconds;
    }
    // Fixed layout: 19 bytes of text, '.' at 19, six digits at 20 to 25 and 'Z' at 26, 27 bytes in
    // all. 42 microseconds past the second end in ".000042Z".
    std::memcpy(out, cached.text, sizeof cached.text);
    out[19] = '.';
    put_digits(out + 20, static_cast<unsigned>((micros - seconds).count()), 6);
    out[26] = 'Z';
    return 27;
}

char* put(char* at, std::string_view text) {
    if (!text.empty()) std::memcpy(at, text.data(), text.size());  // an empty view may hold no pointer
    return at + text.size();
}

}  // namespace

std::string format_timestamp(Clock::time_point time) {
    char text[TIMESTAMP_ROOM];
    return std::string(text, write_timestamp(text, time));
}

// Days since 1970-01-01, negative before it: one microsecond before the epoch gives -1, not 0.
std::int64_t utc_day(Clock::time_point time) {
    return std::chrono::floor<std::chrono::days>(time).time_since_epoch().count();
}

std::string daily_file_name(std::string_view prefix, Clock::time_point time) {
    const CivilDate date = civil_date(std::chrono::floor<std::chrono::days>(time));
    return fmt::format("{}.{:04}-{:02}-{:02}", prefix, date.year, date.month, date.day);
}

FormattedLine format_console_line(Clock::time_point time, Level level, unsigned thread_id,
                                  std::string_view target, std::string_view message, bool colours) {
    FormattedLine out;
    format_console_line(out, time, level, thread_id, target, message, colours);
    return out;
}

// Reuses the string held by out. Neither target nor message may point into out.text, since its
// storage is overwritten while they are being copied.
void format_console_line(FormattedLine& out, Clock::time_point time, Level level, unsigned thread_id,
                         std::string_view target, std::string_view message, bool colours) {
    const auto index = static_cast<size_t>(level);
    // Each piece is copied once into room sized for the longest line of these parts.
    constexpr std::size_t FIXED_ROOM = TIMESTAMP_ROOM + 64;
    // The copies below check no bounds, so the room must cover the longest line. Besides
    // timestamp, target and message, the pieces take at most 48 bytes with colours and a ten-digit
    // thread number, within the 64 allowed; a longer fixed piece must be counted against that.
    out.text.resize_and_overwrite(
        FIXED_ROOM + target.size() + message.size(), [&](char* const begin, std::size_t) {
            char* at = begin + write_timestamp(begin, time);
            *at++ = ' ';
            if (colours) at = put(at, LEVEL_COLOUR[index]);
            at = put(at, LEVEL_TEXT[index]);
            if (colours) at = put(at, RESET);
            *at++ = ' ';
            // Marks the thread part with its trailing space. Without colours it starts at 34 (27 +
            // 1 + 5 + 1), and "ThreadId(07) " is 13 long; with thread_id 0 the length is 0.
            out.thread_at = static_cast<std::size_t>(at - begin);
            if (thread_id != 0) {
                at = put(at, "ThreadId(");
                if (thread_id < 100) {
                    at = put_digits(at, thread_id, 2);
                } else {
                    at = fmt::format_to(at, FMT_COMPILE("{}"), thread_id);
                }
                at = put(at, ") ");
            }
            out.thread_length = static_cast<std::size_t>(at - begin) - out.thread_at;
            if (colours) at = put(at, DIM);
            at = put(at, target);
            if (colours) at = put(at, RESET);
            at = put(at, ": ");
            at = put(at, message);
            *at++ = '\n';
            return static_cast<std::size_t>(at - begin);
        });
}

// Joins what lies before and after the thread part, giving the same line as thread_id 0 would. out
// must not be this object's own text, as it is cleared first.
void FormattedLine::without_thread(std::string& out) const {
    out.clear();
    out.reserve(text.size() - thread_length);
    out.append(text, 0, thread_at).append(text, thread_at + thread_length);
}

std::string format_line(Clock::time_point time, Level level, unsigned thread_id, std::string_view target,
                        std::string_view message, bool colours) {
    return format_console_line(time, level, thread_id, target, message, colours).text;
}

unsigned current_thread_number() {
    // Assigned at a thread's first call and kept for its lifetime, so numbers follow the order of
    // first calls. The atomic increment keeps two threads from drawing the same one.
    thread_local const unsigned number =
        std::this_thread::get_id() == MAIN_THREAD ? 1u : next_thread_number.fetch_add(1);
    return number;
}

}  // namespace gatrix::log
