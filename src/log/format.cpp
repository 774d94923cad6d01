#include "log/format.hpp"

#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace gatrix::log {

namespace {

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
std::atomic<unsigned> next_thread_number{2};

}  // namespace

bool colours_wanted(const char* no_color) {
    if (no_color == nullptr || no_color[0] == '\0') return true;
    return !text::is_valid_utf8(no_color);
}

namespace {

// Writes `value` as exactly `width` decimal digits (value < 10^width).
char* put_digits(char* at, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + width;
}

// Every log line starts with this: written digit by digit, as it is formatted once per line.
void append_timestamp(std::string& out, Clock::time_point time) {
    const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
    const auto days = std::chrono::floor<std::chrono::days>(micros);
    const CivilDate date = civil_date(days);
    const std::chrono::hh_mm_ss hms{micros - days};
    if (date.year < 0 || date.year > 9999) {
        fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", date.year,
                       date.month, date.day, hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count(), hms.subseconds().count());
        return;
    }
    char text[27];  // 2024-02-29T23:59:59.999999Z
    char* at = put_digits(text, static_cast<unsigned>(date.year), 4);
    *at++ = '-';
    at = put_digits(at, date.month, 2);
    *at++ = '-';
    at = put_digits(at, date.day, 2);
    *at++ = 'T';
    at = put_digits(at, static_cast<unsigned>(hms.hours().count()), 2);
    *at++ = ':';
    at = put_digits(at, static_cast<unsigned>(hms.minutes().count()), 2);
    *at++ = ':';
    at = put_digits(at, static_cast<unsigned>(hms.seconds().count()), 2);
    *at++ = '.';
    at = put_digits(at, static_cast<unsigned>(hms.subseconds().count()), 6);
    *at++ = 'Z';
    out.append(text, static_cast<std::size_t>(at - text));
}

}  // namespace

std::string format_timestamp(Clock::time_point time) {
    std::string out;
    append_timestamp(out, time);
    return out;
}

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

void format_console_line(FormattedLine& out, Clock::time_point time, Level level, unsigned thread_id,
                         std::string_view target, std::string_view message, bool colours) {
    const auto index = static_cast<size_t>(level);
    std::string& line = out.text;
    line.clear();
    line.reserve(64 + target.size() + message.size());
    append_timestamp(line, time);
    line += ' ';
    if (colours) line += LEVEL_COLOUR[index];
    line += LEVEL_TEXT[index];
    if (colours) line += RESET;
    line += ' ';
    out.thread_at = line.size();
    if (thread_id != 0) {
        line += "ThreadId(";
        if (thread_id < 100) {
            char digits[2];
            put_digits(digits, thread_id, 2);
            line.append(digits, 2);
        } else {
            fmt::format_to(std::back_inserter(line), "{}", thread_id);
        }
        line += ") ";
    }
    out.thread_length = line.size() - out.thread_at;
    if (colours) line += DIM;
    line += target;
    if (colours) line += RESET;
    line += ": ";
    line += message;
    line += '\n';
}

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
    thread_local const unsigned number =
        std::this_thread::get_id() == MAIN_THREAD ? 1u : next_thread_number.fetch_add(1);
    return number;
}

}  // namespace gatrix::log
