#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "metrics/process.hpp"

namespace gatrix::metrics {
namespace {

TEST(ProcessFigures, ParsesStatWhateverTheCommandName) {
    // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
    // utime(14) stime(15) cutime cstime priority nice threads itrealvalue starttime(22) vsize ...
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 1234 567 0 0 20 0 4 0 98765 1000 200";
    const std::string names[] = {"(gatrix)", "(a b) (c))", "()"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto fields = parse_stat("4242 " + name + tail);
        ASSERT_TRUE(fields);
        EXPECT_EQ(fields->user_ticks, 1234u);
        EXPECT_EQ(fields->system_ticks, 567u);
        EXPECT_EQ(fields->start_ticks, 98765u);
    }
    EXPECT_FALSE(parse_stat("4242 (gatrix) S 1 2 3"));
    EXPECT_FALSE(parse_stat("no parenthesis"));
    EXPECT_FALSE(parse_stat("1 (x) S 1 2 3 4 5 6 7 8 9 10 abc 567 0 0 20 0 4 0 98765"));

    EXPECT_EQ(parse_boot_time("cpu  1 2 3\nbtime 1700000000\nprocesses 5\n"), 1700000000u);
    EXPECT_FALSE(parse_boot_time("cpu  1 2 3\n"));
}

TEST(ProcessFigures, ReadsThisProcess) {
    const ProcessFigures f = read_process_figures();
    ASSERT_TRUE(f.cpu_seconds && f.resident_bytes && f.open_fds && f.max_fds && f.start_time_seconds);
    EXPECT_GE(*f.cpu_seconds, 0.0);
    EXPECT_GT(*f.resident_bytes, 1024u * 1024u);
    EXPECT_GE(*f.open_fds, 3u);  // at least the three standard streams
    EXPECT_GE(*f.max_fds, *f.open_fds);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(*f.start_time_seconds, now + 1);
    EXPECT_GT(*f.start_time_seconds, now - 3600);  // the test binary started moments ago

    std::string out;
    render_process(out, f);
    for (const char* family : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                               "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
        EXPECT_NE(out.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
        EXPECT_NE(out.find(std::string("\n") + family + " "), std::string::npos) << family;
    }
}

}  // namespace
}  // namespace gatrix::metrics
