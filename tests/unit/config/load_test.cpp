/*
 * Checks how a configuration file is found, read and validated, by writing real files and loading
 * them through Config::load and Config::load_from_file. Config::load tries the requested path,
 * then config/default.yaml, then the user's file, and settles on the first that exists, while
 * load_from_file reads just the path it is given. The fixture changes the working directory and
 * environment of the whole process, so two of these tests must not run at once in one process.
 * Tests write files below work() and home(), then compare the result, the reported path and the
 * captured log lines.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "config/config.hpp"
#include "log/log.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace gatrix::config {
namespace {

namespace fs = std::filesystem;
using gatrix::testkit::write_file;

// Runs each test in a fresh working directory with its own HOME and no XDG_CONFIG_HOME, and
// captures the log lines that loading raises.
class ConfigLoad : public ::testing::Test {
protected:
    // The order matters: the old directory and variables are saved before anything is changed, and
    // work() must exist before it can become the current directory.
    void SetUp() override {
        saved_cwd_ = fs::current_path();
        // The values are copied into strings because the pointer from getenv may go stale once
        // setenv changes the same variable. A variable that is not set gets no entry, so TearDown
        // leaves it unset.
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"})
            if (const char* v = std::getenv(name)) saved_env_.emplace_back(name, v);
        fs::create_directories(work());
        fs::create_directories(home());
        fs::current_path(work());
        ::setenv("HOME", home().c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        // Capturing starts last, so the lines a test sees come from its own loads and not from the
        // setup.
        log_.emplace();
    }
    // Both variables are unset first and then only the saved ones are put back. A HOME that was
    // missing before the test is therefore missing again after it.
    void TearDown() override {
        log_.reset();
        // The process leaves work() here, before dir_ is destroyed along with the fixture.
        fs::current_path(saved_cwd_);
        ::unsetenv("HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        for (const auto& [name, value] : saved_env_) ::setenv(name.c_str(), value.c_str(), 1);
    }

    // Computed from dir_ on every call, so there is no second copy of the path to keep in step.
    fs::path work() const { return dir_.path() / "work"; }
    fs::path home() const { return dir_.path() / "home"; }

    // Optional so that capturing can begin in SetUp and end in TearDown instead of lasting as long
    // as the fixture. lines() dereferences it unchecked and may only be called between the two.
    std::optional<testkit::LogCapture> log_;
    std::vector<std::string> lines() const { return log_->texts(); }

private:
    gatrix::testkit::TempDir dir_;
    fs::path saved_cwd_;
    std::vector<std::pair<std::string, std::string>> saved_env_;
};

// Both candidates exist with different models, so the value read shows which file was used. No log
// line is expected, since a line is raised only when a fallback is taken.
TEST_F(ConfigLoad, RequestedFileIsReadSilently) {
    write_file(work() / "gatrix.yaml", "llm:\n  model: requested\n");
    write_file(work() / "config/default.yaml", "llm:\n  model: fallback\n");
    fs::path loaded;
    const auto c = Config::load("gatrix.yaml", &loaded);
    ASSERT_TRUE(c.has_value()) << c.error().debug();
    EXPECT_EQ(c->llm.model, "requested");
    // Path comparison goes by the text, so the loader has to report the relative path as it was
    // given, not an absolute form of it.
    EXPECT_EQ(loaded, "gatrix.yaml");
    EXPECT_TRUE(lines().empty());
}

// The requested other.yaml does not exist while both fallbacks do, so the model tells which of the
// two is tried first.
TEST_F(ConfigLoad, DefaultFileComesBeforeTheUserFile) {
    write_file(work() / "config/default.yaml", "llm:\n  model: fallback\n");
    write_file(home() / ".config/gatrix/config.yaml", "llm:\n  model: user\n");
    fs::path loaded;
    const auto c = Config::load("other.yaml", &loaded);
    ASSERT_TRUE(c.has_value()) << c.error().debug();
    EXPECT_EQ(c->llm.model, "fallback");
    EXPECT_EQ(loaded, "config/default.yaml");
    // Comparing the whole list also proves that just one line was raised. The path stands in
    // quotes within it.
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "gatrix::config: Using default configuration from: \"config/default.yaml\""});
}

TEST_F(ConfigLoad, UserFileUnderHomeOrXdgConfigHome) {
    write_file(home() / ".config/gatrix/config.yaml", "llm:\n  model: home\n");
    fs::path loaded;
    auto c = Config::load("gatrix.yaml", &loaded);
    ASSERT_TRUE(c.has_value()) << c.error().debug();
    EXPECT_EQ(c->llm.model, "home");
    // Unlike config/default.yaml, the user's file is reported with its full path, because it is
    // built from HOME.
    EXPECT_EQ(loaded, home() / ".config/gatrix/config.yaml");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], "gatrix::config: Using user configuration from: \"" + loaded.string() + "\"");

    // XDG_CONFIG_HOME takes the place of ~/.config.
    const fs::path xdg = work() / "xdg";
    // The file under HOME is still there, so reading "xdg" below shows that the variable wins over
    // an existing ~/.config file.
    write_file(xdg / "gatrix/config.yaml", "llm:\n  model: xdg\n");
    ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    c = Config::load("gatrix.yaml", &loaded);
    ASSERT_TRUE(c.has_value()) << c.error().debug();
    EXPECT_EQ(c->llm.model, "xdg");
    EXPECT_EQ(loaded, xdg / "gatrix/config.yaml");
}

TEST_F(ConfigLoad, NothingFoundNamesTheRequestedPath) {
    // An empty mapping is a valid configuration, so picking this file up by mistake would turn the
    // expected failure into a success.
    write_file(work() / "config/other.yaml", "{}");  // not a fallback name
    // The second path holds quotes of its own. They appear in the message with a backslash before
    // them, so the quoted path stays unambiguous.
    const struct {
        const char* requested;
        std::string_view message;
    } cases[] = {
        {"gatrix.yaml", "Configuration file not found: \"gatrix.yaml\". Create one from config/default.yaml"},
        {"dir/my \"odd\".yaml",
         "Configuration file not found: \"dir/my \\\"odd\\\".yaml\". Create one from config/default.yaml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        const auto result = Config::load(c.requested);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ConfigError::Kind::NotFound);
        EXPECT_EQ(result.error().message(), c.message);
    }
    // Calling error() is only allowed on a failed result. The loop has already asserted that this
    // same path fails, and a failed ASSERT would have left the test. The debug form quotes the
    // message once more, which puts a backslash before its inner quotes.
    EXPECT_EQ(
        Config::load("gatrix.yaml").error().debug(),
        R"(NotFound("Configuration file not found: \"gatrix.yaml\". Create one from config/default.yaml"))");
    EXPECT_TRUE(lines().empty());
}

// The default file would load without error, so a success here would mean the loader had moved on
// to it. Falling back is for a path that does not exist; one that exists but cannot be parsed or
// read must report its own error.
TEST_F(ConfigLoad, ExistingButFailingFileIsNotReplacedByAFallback) {
    write_file(work() / "config/default.yaml", "{}");
    write_file(work() / "bad.yaml", "server: [\n");
    // A directory passes a test for existence but cannot be read as a file.
    fs::create_directories(work() / "folder.yaml");
    const auto parse = Config::load("bad.yaml");
    ASSERT_FALSE(parse.has_value());
    EXPECT_EQ(parse.error().kind(), ConfigError::Kind::Parse);
    const auto dir = Config::load("folder.yaml");
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().kind(), ConfigError::Kind::FileRead);
    EXPECT_TRUE(lines().empty());
}

// A missing file is a FileRead error here, whereas Config::load reports NotFound, because
// load_from_file has no list of places to search.
TEST_F(ConfigLoad, ReadFailuresAreFileReadErrors) {
    // In UTF-8 the byte E9 opens a sequence of three bytes, and the newline after it cannot
    // continue one, so the text is invalid.
    write_file(work() / "latin1.yaml", "llm:\n  model: caf\xe9\n");
    fs::create_directories(work() / "folder.yaml");
    // The numbers 21 and 2 are the Linux errno values EISDIR and ENOENT, which the display text
    // carries along with the system's wording.
    const struct {
        const char* path;
        std::string_view display;
    } cases[] = {
        {"latin1.yaml", "Failed to read configuration file: stream did not contain valid UTF-8"},
        {"folder.yaml", "Failed to read configuration file: Is a directory (os error 21)"},
        {"missing.yaml", "Failed to read configuration file: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = Config::load_from_file(c.path);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ConfigError::Kind::FileRead);
        EXPECT_EQ(result.error().display(), c.display);
    }
    EXPECT_EQ(Config::load_from_file("latin1.yaml").error().debug(),
              R"(FileRead(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }))");
}

// Several rows break two rules at once and expect only the message of the earlier one. With an
// empty bind and a jpeg-quality of 0, for example, bind is reported. Moving a check in the
// validator can therefore fail a row although every rule still holds.
TEST_F(ConfigLoad, ValidationRulesApplyInOrder) {
    constexpr std::string_view ANTHROPIC_URL_FAULT =
        "server.anthropic_upstream_url must be an absolute http or https URL without query or fragment";
    struct Case {
        std::string_view yaml;
        std::optional<std::string_view> message;  // nullopt: valid
    };
    // Limits are tested on both sides: 1023 and 1073741825 bytes are refused, 1024 and 1073741824
    // accepted. The .nan row matters because NaN compares false with everything, so a check for
    // "below 0 or above 1" alone would let it through.
    const Case cases[] = {
        {"server:\n  bind: ''\nimage-pipeline:\n  jpeg-quality: 0\n", "server.bind must not be empty"},
        {"llm:\n  endpoint: ''\nrouting:\n  confidence-threshold: 2\n", "llm.endpoint must not be empty"},
        {"llm:\n  max-concurrent: 0\nrouting:\n  confidence-threshold: 2\n",
         "llm.max_concurrent must be greater than 0"},
        {"routing:\n  confidence-threshold: 1.01\nimage-pipeline:\n  max-dimension: 0\n",
         "routing.confidence_threshold must be between 0.0 and 1.0"},
        {"routing:\n  confidence-threshold: -0.1\n",
         "routing.confidence_threshold must be between 0.0 and 1.0"},
        {"routing:\n  confidence-threshold: .nan\n",
         "routing.confidence_threshold must be between 0.0 and 1.0"},
        {"image-pipeline:\n  max-dimension: 0\n  jpeg-quality: 101\n",
         "image_pipeline.max_dimension must be greater than 0"},
        {"image-pipeline:\n  jpeg-quality: 101\n", "image_pipeline.jpeg_quality must be between 1 and 100"},
        {"image-pipeline:\n  jpeg-quality: 0\n", "image_pipeline.jpeg_quality must be between 1 and 100"},
        {"routing:\n  confidence-threshold: 0.0\nimage-pipeline:\n  jpeg-quality: 1\n  max-dimension: 1\n",
         std::nullopt},
        {"routing:\n  confidence-threshold: 1.0\nimage-pipeline:\n  jpeg-quality: 100\n", std::nullopt},
        // Only emptiness is checked here.
        {"server:\n  bind: not an address\nllm:\n  endpoint: not a url\n", std::nullopt},
        {"server:\n  max-request-bytes: 1023\n",
         "server.max_request_bytes must be between 1024 (1 KiB) and 1073741824 (1 GiB)"},
        {"server:\n  max-request-bytes: 1073741825\n",
         "server.max_request_bytes must be between 1024 (1 KiB) and 1073741824 (1 GiB)"},
        {"server:\n  max-request-bytes: 1024\n", std::nullopt},
        {"server:\n  max-request-bytes: 1073741824\n", std::nullopt},
        {"routing:\n  local-answers: LLM\n", "routing.local_answers must be \"fixed\" or \"llm\""},
        {"routing:\n  local-answers: llm\n", std::nullopt},
        {"passthrough:\n  models: Upstream\n", "passthrough.models must be \"local\" or \"upstream\""},
        {"passthrough:\n  models: \"\"\n", "passthrough.models must be \"local\" or \"upstream\""},
        {"passthrough:\n  models: upstream\n", std::nullopt},
        {"passthrough:\n  models: local\n", std::nullopt},
        {"server:\n  anthropic-upstream-url: api.anthropic.com/v1\n", ANTHROPIC_URL_FAULT},
        {"server:\n  anthropic-upstream-url: \"ftp://host/v1\"\n", ANTHROPIC_URL_FAULT},
        {"server:\n  anthropic-upstream-url: \"https:///v1\"\n", ANTHROPIC_URL_FAULT},
        {"server:\n  anthropic-upstream-url: \"https://host/v1?beta=true\"\n", ANTHROPIC_URL_FAULT},
        {"server:\n  anthropic-upstream-url: \"https://host/a b\"\n", ANTHROPIC_URL_FAULT},
        {"server:\n  anthropic-upstream-url: \"http://127.0.0.1:9/anthropic/v1\"\n", std::nullopt},
        {"server:\n  anthropic-upstream-url: \"HTTPS://proxy.example\"\n", std::nullopt},
        {"text-compression:\n  max-text-lines: 1\n", "text_compression.max_text_lines must be at least 2"},
        {"text-compression:\n  max-text-lines: 2\nrouting:\n  local-max-user-bytes: 0\n", std::nullopt},
        {"passthrough:\n  request-headers: [OpenAI-Project, Connection]\n",
         "passthrough.request-headers holds \"Connection\", a hop-by-hop or framing header, which is never "
         "copied"},
        {"passthrough:\n  response-headers: [\"proxy-*\"]\n",
         "passthrough.response-headers holds \"proxy-*\", a hop-by-hop or framing header, which is never "
         "copied"},
        {"passthrough:\n  request-headers: [\"x-*-id\"]\n",
         "passthrough.request-headers holds \"x-*-id\", which is not a header name"},
        {"passthrough:\n  request-headers: [\"**\"]\n",
         "passthrough.request-headers holds \"**\", which is not a header name"},
        {"passthrough:\n  request-headers: [\"Proxy-*\"]\n",
         "passthrough.request-headers holds \"Proxy-*\", a hop-by-hop or framing header, which is never "
         "copied"},
        {"passthrough:\n  request-headers: [\"x-stainless-*\", user-agent, \"*\"]\n", std::nullopt},
        {"passthrough:\n  response-headers: [\"bad name\"]\n",
         "passthrough.response-headers holds \"bad name\", which is not a header name"},
        {"passthrough:\n  request-headers: [api-key]\n  response-headers: [\"x-ratelimit-*\", retry-after]\n"
         "  other-paths: true\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.yaml));
        // The rows share one file name, so each relies on write_file replacing the text of the row
        // before.
        write_file(work() / "v.yaml", c.yaml);
        const auto result = Config::load_from_file("v.yaml");
        if (!c.message) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a valid result.
            EXPECT_TRUE(result.has_value()) << result.error().debug();
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ConfigError::Kind::Validation);
        EXPECT_EQ(result.error().message(), *c.message);
        // message() is the bare rule, while display() puts the prefix for this kind of error
        // before it.
        EXPECT_EQ(result.error().display(), "Invalid configuration: " + std::string(*c.message));
    }
}

}  // namespace
}  // namespace gatrix::config
