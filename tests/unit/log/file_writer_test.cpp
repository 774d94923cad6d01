#include "log/file_writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "log/setup.hpp"
#include "testkit/temp_dir.hpp"

namespace gatrix::log {
namespace {

using namespace std::chrono;
using gatrix::testkit::read_file;
using gatrix::testkit::TempDir;

TEST(DailyFile, RollsToTheNextDayAtTheFirstLineAfterMidnight) {
    TempDir dir;
    const std::string prefix = (dir.path() / "sub" / "dir" / "app.log").string();
    const auto evening = sys_days{year{2025} / January / 15} + hours{23} + minutes{59} + seconds{59};
    const auto after_midnight = sys_days{year{2025} / January / 16} + microseconds{1};
    {
        DailyFile file(prefix);
        ASSERT_TRUE(file.open(evening).has_value());
        // Created (with its folders) before anything is written.
        EXPECT_TRUE(std::filesystem::exists(prefix + ".2025-01-15"));
        file.write("one\n", evening);
        file.write("two\n", after_midnight);
        file.write("three\n", after_midnight + hours{1});
    }
    EXPECT_EQ(read_file(prefix + ".2025-01-15"), "one\n");
    EXPECT_EQ(read_file(prefix + ".2025-01-16"), "two\nthree\n");
}

TEST(DailyFile, AppendsToAnExistingFile) {
    TempDir dir;
    const std::string prefix = (dir.path() / "app.log").string();
    const auto now = sys_days{year{2025} / March / 1} + hours{8};
    for (const char* line : {"first run\n", "second run\n"}) {
        DailyFile file(prefix);
        ASSERT_TRUE(file.open(now).has_value());
        file.write(line, now);
    }
    EXPECT_EQ(read_file(prefix + ".2025-03-01"), "first run\nsecond run\n");
}

TEST(DailyFile, OpenFailsWithTheCause) {
    TempDir dir;
    gatrix::testkit::write_file(dir.path() / "plain", "not a folder");
    DailyFile file((dir.path() / "plain" / "app.log").string());
    const auto opened = file.open(Clock::now());
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().find("os error"), std::string::npos) << opened.error();
}

TEST(FileWriter, StopWritesOutTheQueueInOrder) {
    TempDir dir;
    const std::string prefix = (dir.path() / "w.log").string();
    auto writer = FileWriter::start(prefix, false);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    const auto now = Clock::now();
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        ASSERT_TRUE((*writer)->push(line, now));
        expected += line;
    }
    (*writer)->stop(seconds(5));
    EXPECT_FALSE((*writer)->push("late\n", now));
    EXPECT_EQ(read_file(daily_file_name(prefix, now)), expected);
    EXPECT_EQ((*writer)->dropped(), 0u);
}

// The writer hands lines over in batches; a batch that spans midnight still puts each line in
// its own day's file.
TEST(FileWriter, BatchedLinesAcrossMidnightGoToTheirOwnDay) {
    TempDir dir;
    const std::string prefix = (dir.path() / "w.log").string();
    auto writer = FileWriter::start(prefix, false);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    const auto evening = sys_days{year{2025} / January / 15} + hours{23} + minutes{59} + seconds{59};
    const auto night = sys_days{year{2025} / January / 16} + microseconds{1};
    std::string before, after;
    for (int i = 0; i < 200; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        const bool late = i >= 100;
        ASSERT_TRUE((*writer)->push(line, late ? night : evening));
        (late ? after : before) += line;
    }
    (*writer)->stop(seconds(5));
    EXPECT_EQ(read_file(daily_file_name(prefix, evening)), before);
    EXPECT_EQ(read_file(daily_file_name(prefix, night)), after);
}

TEST(FileWriter, FullQueueDropsNewLinesAndCountsThem) {
    TempDir dir;
    const std::string prefix = (dir.path() / "w.log").string();
    auto writer = FileWriter::start(prefix, false, /*capacity=*/0);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    const auto now = Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE((*writer)->push("lost\n", now));
    EXPECT_EQ((*writer)->dropped(), 3u);
    (*writer)->stop(seconds(5));
    const std::string text = read_file(daily_file_name(prefix, now));
    EXPECT_EQ(text.find("lost"), std::string::npos) << text;
    EXPECT_NE(text.find(" WARN gatrix::log: 3 log lines dropped"), std::string::npos) << text;
}

// Runs with NO_COLOR unset (whatever the runner's environment holds) and leaves logging off.
class Install : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* v = std::getenv("NO_COLOR")) saved_no_color_ = v;
        ::unsetenv("NO_COLOR");
    }
    void TearDown() override {
        set_test_sink({});
        if (saved_no_color_) ::setenv("NO_COLOR", saved_no_color_->c_str(), 1);
    }

private:
    std::optional<std::string> saved_no_color_;
};

TEST_F(Install, CreatesTheDailyFileAtOnceAndWritesLinesWithoutThreadIds) {
    TempDir dir;
    const std::string prefix = (dir.path() / "logs" / "gatrix.log").string();
    auto guard = install(std::nullopt, "gatrix::install_probe=info", prefix);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    ASSERT_NE(guard->get(), nullptr);
    const std::string file = daily_file_name(prefix, Clock::now());
    EXPECT_TRUE(std::filesystem::exists(file));

    GATRIX_INFO("gatrix::install_probe", "hello {}", "file");
    GATRIX_DEBUG("gatrix::install_probe", "filtered out");
    GATRIX_ERROR("gatrix::elsewhere", "not this target");
    guard->reset();

    const std::string text = read_file(file);
    EXPECT_NE(text.find("INFO"), std::string::npos) << text;
    EXPECT_NE(text.find("gatrix::install_probe\x1b[0m: hello file\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("ThreadId"), std::string::npos) << text;
    EXPECT_EQ(text.find("filtered out"), std::string::npos) << text;
    EXPECT_EQ(text.find("not this target"), std::string::npos) << text;
}

TEST_F(Install, CommandLineLevelWinsOverTheConfiguredOne) {
    auto guard = install(std::string("debug"), "warn", std::nullopt);
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(enabled(Level::Debug, "gatrix"));
    guard = install(std::nullopt, "warn", std::nullopt);
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE(enabled(Level::Info, "gatrix"));
    guard = install(std::nullopt, "gatrix=verbose", std::nullopt);
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(enabled(Level::Info, "gatrix"));
    EXPECT_FALSE(enabled(Level::Debug, "gatrix"));
}

TEST_F(Install, UncreatableFileFailsWithTheAppenderMessage) {
    TempDir dir;
    gatrix::testkit::write_file(dir.path() / "plain", "x");
    auto guard = install(std::nullopt, "info", (dir.path() / "plain" / "gatrix.log").string());
    ASSERT_FALSE(guard.has_value());
    EXPECT_TRUE(guard.error().starts_with("initializing rolling file appender failed")) << guard.error();
    EXPECT_NE(guard.error().find("Not a directory"), std::string::npos) << guard.error();
}

TEST_F(Install, TestSinkReceivesOnlyEventsPassingItsFilter) {
    std::vector<std::string> seen;
    set_test_sink(
        [&](Level, std::string_view target, std::string_view message) {
            seen.push_back(std::string(target) + "|" + std::string(message));
        },
        "gatrix::config=debug,warn");
    GATRIX_DEBUG("gatrix::config", "a");
    GATRIX_DEBUG("gatrix", "b");
    GATRIX_WARN("gatrix", "c");
    EXPECT_EQ(seen, (std::vector<std::string>{"gatrix::config|a", "gatrix|c"}));
    set_test_sink({});
    EXPECT_FALSE(enabled(Level::Error, "gatrix"));
}

}  // namespace
}  // namespace gatrix::log
