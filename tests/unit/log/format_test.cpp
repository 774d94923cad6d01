/*
 * Fixes the exact text of log lines, timestamps and daily file names, so that a change of layout
 * shows up here. The formatting functions take time, level and thread number as arguments, which
 * lets the expected strings be constants; sample_time supplies the instant that several tests
 * share. Thread numbering is the exception, as it depends on the thread that asks.
 */
#include "log/format.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace gatrix::log {
namespace {

using namespace std::chrono;

// 2025-01-15T10:30:00.123456Z
Clock::time_point sample_time() {
    return sys_days{year{2025} / January / 15} + hours{10} + minutes{30} + microseconds{123456};
}

// Thread number 0 means no thread part at all. Other numbers are padded to two digits, so 1 prints
// as 01.
TEST(Format, PlainLineLayout) {
    EXPECT_EQ(format_line(sample_time(), Level::Info, 1, "gatrix", "Starting GATRIX v0.1.0", false),
              "2025-01-15T10:30:00.123456Z  INFO ThreadId(01) gatrix: Starting GATRIX v0.1.0\n");
    // The file form has no thread identifier.
    EXPECT_EQ(format_line(sample_time(), Level::Error, 0, "gatrix::server", "bind failed", false),
              "2025-01-15T10:30:00.123456Z ERROR gatrix::server: bind failed\n");
    // A number wider than the padding is printed in full, and an empty message still leaves the
    // space after the colon.
    EXPECT_EQ(format_line(sample_time(), Level::Warn, 123, "t", "", false),
              "2025-01-15T10:30:00.123456Z  WARN ThreadId(123) t: \n");
}

TEST(Format, LevelsAreRightAlignedInFive) {
    const std::pair<Level, std::string_view> cases[] = {
        {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
        {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
    };
    for (const auto& [level, text] : cases) {
        SCOPED_TRACE(std::string(text));
        const std::string line = format_line(sample_time(), level, 0, "t", "m", false);
        // The timestamp is 27 characters and one space follows, so the level fills positions 28 to
        // 32 and the target's leading space is at 33.
        EXPECT_EQ(line.substr(28, 5), text);
        EXPECT_EQ(line.substr(33), " t: m\n");
    }
}

TEST(Format, ColouredLineKeepsTheTextAndStylesLevelAndTarget) {
    // The padding space of WARN lies inside the coloured part, and each style is reset before
    // plain text goes on. The thread part stays unstyled.
    const std::string line = format_line(sample_time(), Level::Warn, 2, "gatrix::llm", "slow", true);
    EXPECT_EQ(
        line,
        "2025-01-15T10:30:00.123456Z \x1b[33m WARN\x1b[0m ThreadId(02) \x1b[2mgatrix::llm\x1b[0m: slow\n");
}

TEST(Format, TimestampIsUtcWithMicroseconds) {
    EXPECT_EQ(format_timestamp(sys_days{year{1970} / January / 1}), "1970-01-01T00:00:00.000000Z");
    // Nanoseconds are cut, not rounded.
    EXPECT_EQ(format_timestamp(sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + seconds{59} +
                               nanoseconds{999'999'999}),
              "2024-02-29T23:59:59.999999Z");
    // Each call stands alone, whichever second the one before it fell in: the same second again,
    // the same time of day a day later, a time before 1970, the first again.
    const auto noon = sys_days{year{2025} / June / 1} + hours{12};
    // The order of the cases matters, since a wrongly reused earlier result would show only in
    // such a sequence. One microsecond before 1970 has to round down to the previous second,
    // giving 23:59:59.999999 and not a negative fraction.
    const struct {
        std::chrono::system_clock::time_point time;
        const char* text;
    } cases[] = {
        {noon + microseconds{1}, "2025-06-01T12:00:00.000001Z"},
        {noon + microseconds{999'999}, "2025-06-01T12:00:00.999999Z"},
        {noon + days{1} + microseconds{5}, "2025-06-02T12:00:00.000005Z"},
        {sys_days{year{1970} / January / 1} - microseconds{1}, "1969-12-31T23:59:59.999999Z"},
        {noon + microseconds{1}, "2025-06-01T12:00:00.000001Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.time), c.text);
}

TEST(Format, DailyFileNameUsesTheUtcDate) {
    EXPECT_EQ(daily_file_name("gatrix.log", sample_time()), "gatrix.log.2025-01-15");
    EXPECT_EQ(daily_file_name("logs/app", sys_days{year{2025} / December / 31} + hours{23} + minutes{59}),
              "logs/app.2025-12-31");
    EXPECT_EQ(daily_file_name("/var/x", sys_days{year{2026} / January / 1}), "/var/x.2026-01-01");
    // One nanosecond is enough to change the day, so the time must not be rounded before the day
    // is taken.
    EXPECT_NE(utc_day(sys_days{year{2026} / January / 1} - nanoseconds{1}),
              utc_day(sys_days{year{2026} / January / 1}));
}

TEST(Format, NoColorSwitchesCodesOffOnlyWhenSetToText) {
    struct Case {
        const char* value;
        bool colours;
    };
    // The value is not interpreted: false switches colours off just as 1 does. Unset, empty and
    // invalid UTF-8 leave them on, while valid text beyond ASCII counts as set.
    const Case cases[] = {
        {nullptr, true}, {"", true}, {"1", false}, {"false", false}, {"\xff\xfe", true}, {"h\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        EXPECT_EQ(colours_wanted(c.value), c.colours);
    }
}

TEST(Format, ThreadNumbersAreStableAndDistinct) {
    const unsigned mine = current_thread_number();
    EXPECT_EQ(mine, 1u);  // tests run on the process's first thread
    EXPECT_EQ(current_thread_number(), mine);
    unsigned other = 0;
    // The join comes before other is read, so the two threads never touch it at the same time.
    std::thread([&] { other = current_thread_number(); }).join();
    EXPECT_NE(other, mine);
    // Zero must never be handed out, because format_line takes it to mean that no thread is shown.
    EXPECT_NE(other, 0u);
}

}  // namespace
}  // namespace gatrix::log
