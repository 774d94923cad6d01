// The built program, run as a user would: command line, configuration search, start-up lines,
// log file and the exit statuses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <regex>

#include "run_process.hpp"
#include "testkit/temp_dir.hpp"

namespace gatrix {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::run_gatrix;
using testkit::TempDir;
using testkit::write_file;

// Both lines carry the "gatrix: " target, so they match only uncoloured output, which the
// fixture's NO_COLOR=1 provides.
constexpr std::string_view STARTING = "gatrix: Starting GATRIX v0.1.0\n";
constexpr std::string_view FROM_DEFAULT = "gatrix: Configuration loaded from: \"config/default.yaml\"\n";

// A folder to run in, with a HOME of its own so that no real user configuration is found.
class Startup : public ::testing::Test {
protected:
    // Both folders must exist before a run: the child changes into work() first and exits with 126
    // if it cannot. googletest builds a new fixture for each test, so files written by one test
    // are not seen by the next.
    Startup() {
        fs::create_directories(work());
        fs::create_directories(home());
    }
    fs::path work() const { return dir_.path() / "work"; }
    fs::path home() const { return dir_.path() / "home"; }

    // The nullopt removes an XDG_CONFIG_HOME inherited from the developer's session. `enough`
    // stays unset, so a run with these options must end by itself; past the time limit it is
    // killed and its status is nullopt, which fails any comparison with an exit status.
    ProcessOptions options(std::vector<std::string> args) const {
        ProcessOptions o;
        o.args = std::move(args);
        o.cwd = work();
        o.env = {{"HOME", home().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"NO_COLOR", "1"}};
        return o;
    }

    // A configuration that can really serve: the port is chosen by the system.
    void write_default_config(std::string_view extra = "") const {
        // `extra` follows the server section directly, so it has to begin with a top-level key of
        // its own, such as "logging:".
        write_file(work() / "config/default.yaml", "server:\n  bind: \"127.0.0.1:0\"\n" + std::string(extra));
    }

    // run_gatrix passes all the output gathered so far, so a line that arrives in two pieces is
    // still found. The second text stops before the file name and so matches whichever
    // configuration was read.
    static bool both_startup_lines(const std::string& out) {
        // Without the target, which colour codes would split from its message.
        return out.find("Starting GATRIX v0.1.0\n") != std::string::npos &&
               out.find("Configuration loaded from: ") != std::string::npos;
    }

private:
    TempDir dir_;
};

TEST_F(Startup, VersionAndUsageErrorsEndBeforeAnyFileIsRead) {
    // A configuration that would fail if it were read.
    write_file(work() / "gatrix.yaml", "server: [\n");
    const auto version = run_gatrix(options({"-V"}));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "gatrix 0.1.0\n");

    constexpr std::string_view USAGE_HINT =
        "\n\nUsage: gatrix [OPTIONS]\n\nFor more information, try '--help'.\n";
    // An unknown option, a stray positional argument and options lacking their value; the first
    // element is what the message has to name.
    const std::vector<std::string> usage_errors[] = {
        {"--bogus"}, {"--verbose"}, {"extra"}, {"-c"}, {"--log-level"}};
    for (const auto& args : usage_errors) {
        SCOPED_TRACE(args[0]);
        const auto r = run_gatrix(options(args));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // The parser's own one-line message naming the argument, then the usage line and the
        // pointer to --help.
        ASSERT_TRUE(r.err.ends_with(USAGE_HINT)) << r.err;
        // The assertion above guards this subtraction, which would wrap around for a shorter text.
        // The hint starts with the newlines that end the message, so what is left must hold none.
        const std::string message = r.err.substr(0, r.err.size() - USAGE_HINT.size());
        EXPECT_NE(message.find(args[0]), std::string::npos) << r.err;
        EXPECT_EQ(message.find('\n'), std::string::npos) << r.err;
    }
}

TEST_F(Startup, HelpShowsTheOptions) {
    const auto help = run_gatrix(options({"--help"}));
    EXPECT_EQ(help.status, 0);
    for (const char* part :
         {"Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
          "-c,--config <CONFIG>", "Configuration file path", "gatrix.yaml", "-l,--log-level <LOG_LEVEL>",
          "Log level (trace, debug, info, warn, error)", "--version"}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
    }
}

TEST_F(Startup, NoConfigurationAnywhereFailsWithNotFound) {
    const auto r = run_gatrix(options({}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The inner quotes are printed with a backslash before each, hence the triple escapes here.
    EXPECT_EQ(r.err,
              "Error: NotFound(\"Configuration file not found: \\\"gatrix.yaml\\\". Create one from "
              "config/default.yaml\")\n");
}

TEST_F(Startup, InvalidConfigurationFailsBeforeAnyLogLine) {
    // Zero is just below the accepted range of 1 to 100. The key is written with hyphens, while
    // the error names it with underscores.
    write_file(work() / "gatrix.yaml", "image-pipeline:\n  jpeg-quality: 0\n");
    const auto r = run_gatrix(options({}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Validation(\"image_pipeline.jpeg_quality must be between 1 and 100\")\n");
}

TEST_F(Startup, LogsBothLinesNamingTheFileActuallyRead) {
    write_default_config();
    // other.yaml is never written, so the second case checks the fallback: the log must name
    // config/default.yaml and not the path that was asked for.
    for (const auto& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--config", "other.yaml"}}) {
        SCOPED_TRACE(args.empty() ? "no arguments" : "other.yaml");
        auto o = options(args);
        o.enough = both_startup_lines;
        const auto r = run_gatrix(o);
        ASSERT_TRUE(both_startup_lines(r.out)) << r.out << r.err;
        // Six fractional digits, a literal Z and a thread number of at least two digits:
        // "2001-02-03T04:05:06.000007Z  INFO ThreadId(01) " matches.
        const std::regex first(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\(\d{2,}\) )");
        EXPECT_TRUE(std::regex_search(r.out, first)) << r.out;
        // If the first line is missing, `start` is npos and the search from there fails too, so
        // the next check proves both presence and order.
        const size_t start = r.out.find(STARTING);
        EXPECT_NE(r.out.find(FROM_DEFAULT, start), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    }
}

TEST_F(Startup, CommandLineLevelOverridesTheConfiguredLevel) {
    // The start-up lines are logged at INFO, which "warn" would hide; they appear only if the
    // command line wins.
    write_default_config("logging:\n  level: warn\n");
    auto o = options({"--log-level", "debug"});
    o.enough = both_startup_lines;
    const auto r = run_gatrix(o);
    EXPECT_TRUE(both_startup_lines(r.out)) << r.out << r.err;
}

TEST_F(Startup, LogFileIsCreatedAndColouredLikeTheConsole) {
    write_default_config("logging:\n  file: logs/gatrix.log\n");
    const struct {
        // nullopt unsets the variable. An empty value counts as unset, so only the last case turns
        // colours off.
        std::optional<std::string> no_color;
        bool colours;
    } cases[] = {{std::nullopt, true}, {"", true}, {"1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.no_color ? "NO_COLOR=\"" + *c.no_color + "\"" : "NO_COLOR unset");
        // A file left by the previous case would satisfy the wait below too early and bring its
        // escape codes into the case without colours.
        fs::remove_all(work() / "logs");
        auto o = options({});
        o.env["NO_COLOR"] = c.no_color;
        // The file is written by a thread of its own: wait for it as well as for the console.
        const auto log_text = [this] {
            // Stays empty until the program has created the folder, so polling early is harmless.
            std::string all;
            if (fs::exists(work() / "logs"))
                for (const auto& entry : fs::directory_iterator(work() / "logs"))
                    all += testkit::read_file(entry.path());
            return all;
        };
        o.enough = [&](const std::string& out) {
            return both_startup_lines(out) &&
                   log_text().find("Configuration loaded from") != std::string::npos;
        };
        const auto r = run_gatrix(o);
        ASSERT_TRUE(both_startup_lines(r.out)) << r.out << r.err;

        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(work() / "logs"))
            names.push_back(entry.path().filename());
        // Must stop the test on failure, since names[0] is read next.
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(gatrix\.log\.\d{4}-\d\d-\d\d)"))) << names[0];

        const std::string file = log_text();
        EXPECT_NE(file.find("Starting GATRIX v0.1.0"), std::string::npos) << file;
        // Thread numbers appear on the console only.
        EXPECT_EQ(file.find("ThreadId"), std::string::npos) << file;
        EXPECT_EQ(file.find('\x1b') != std::string::npos, c.colours) << file;
        EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.colours) << r.out;
    }
}

TEST_F(Startup, ServingFailureExitsWithTheErrorAfterFlushingTheLogFile) {
    // Hold a port so that the server cannot bind it.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero, so the system picks a free one at bind; getsockname then reads it back
    // for the configuration. The socket must stay open until the run has ended.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const unsigned port = ntohs(address.sin_port);

    write_file(work() / "gatrix.yaml",
               "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\nlogging:\n  file: gatrix.log\n");
    const auto r = run_gatrix(options({}));
    ::close(holder);
    EXPECT_EQ(r.status, 1);
    // Only the frame of the message is checked, not the error text inside it.
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(")\n")) << r.err;
    EXPECT_TRUE(both_startup_lines(r.out)) << r.out;

    // The lines queued for the file were written out before the process ended.
    std::string file;
    // The configured path has no folder, so the log lies beside gatrix.yaml, which this prefix
    // leaves out.
    for (const auto& entry : fs::directory_iterator(work()))
        if (entry.path().filename().string().starts_with("gatrix.log."))
            file += testkit::read_file(entry.path());
    EXPECT_NE(file.find("Configuration loaded from: \"gatrix.yaml\""), std::string::npos) << file;
}

TEST_F(Startup, UncreatableLogFileEndsStartUp) {
    // A regular file stands where the log's folder would have to be, so the folder cannot be
    // created. The empty output below shows that this fails before the first start-up line.
    write_file(work() / "plain", "a file, not a folder");
    write_default_config("logging:\n  file: plain/gatrix.log\n");
    const auto r = run_gatrix(options({}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("initializing rolling file appender failed")) << r.err;
}

}  // namespace
}  // namespace gatrix
