/*
 * Checks Config::parse_yaml on texts held in memory: which defaults remain, how each kind of YAML
 * value is converted, and which texts are refused with what message. Parsing only cares about form
 * and type, so values that validation would reject later, such as a jpeg-quality of 255, pass
 * here. Tests of valid texts go through parse_ok and compare fields; tests of refused texts run a
 * table and look for a part of the error message.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "testkit/temp_dir.hpp"

namespace gatrix::config {
namespace {
using namespace std::string_view_literals;

// Uses EXPECT because a failing ASSERT returns without a value, which a function returning Config
// cannot do. After a failure the caller gets a default Config and its own checks go on, so the
// first reported failure is the one to read.
Config parse_ok(std::string_view yaml) {
    auto parsed = Config::parse_yaml(yaml);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().debug());
    return parsed ? *parsed : Config{};
}

TEST(ConfigParse, EmptyMappingGivesEverySectionDefault) {
    const Config c = parse_ok("{}");
    // This compares the parsed defaults with the built-in ones, so a changed default would pass
    // unnoticed. The literal values below pin the defaults themselves.
    EXPECT_EQ(c, Config{});
    EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
    EXPECT_EQ(c.server.upstream_url, "https://api.openai.com/v1");
    EXPECT_EQ(c.llm.endpoint, "http://127.0.0.1:8081/v1/chat/completions");
    EXPECT_EQ(c.routing.local_only_intents, (std::vector<std::string>{"SHELL", "META"}));
    EXPECT_EQ(c.routing.remote_only_intents, (std::vector<std::string>{"ARCHITECTURE", "EXPLORATION"}));
    EXPECT_EQ(c.tool_execution.require_confirmation_for, std::vector<std::string>{"rm"});
    EXPECT_EQ(c.tool_execution.allowed_commands.size(), 11u);
    EXPECT_EQ(c.image_pipeline.jpeg_quality, 75);
    EXPECT_FALSE(c.logging.file.has_value());
}

// Ties the shipped YAML file to the defaults in the code: changing one without the other fails
// here. Because some lists become empty when their section is present without them, such a section
// in the file has to spell those lists out.
TEST(ConfigParse, ShippedDefaultFileHoldsExactlyTheDefaults) {
    const std::string text =
        gatrix::testkit::read_file(std::string(GATRIX_SOURCE_DIR) + "/config/default.yaml");
    // Stops at an unread or blank file, which the parser would otherwise report as an empty
    // document.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(parse_ok(text), Config{});
}

// Leaving out a whole section and leaving out a list within it are different things. Without a
// routing section the local intents are SHELL and META; with a routing section that does not
// mention them there are none.
TEST(ConfigParse, ListsMissingFromAPresentSectionAreEmpty) {
    const Config routing = parse_ok("routing:\n  confidence-threshold: 0.5\n");
    EXPECT_TRUE(routing.routing.local_only_intents.empty());
    EXPECT_TRUE(routing.routing.remote_only_intents.empty());
    // Values that are not lists keep their defaults even though the section is present.
    EXPECT_TRUE(routing.routing.uncertain_fallback_to_remote);
    EXPECT_FLOAT_EQ(routing.routing.confidence_threshold, 0.5f);

    const Config tools = parse_ok("tool-execution:\n  enabled: false\n");
    EXPECT_TRUE(tools.tool_execution.require_confirmation_for.empty());
    // This list does not follow the rule for require_confirmation_for: it keeps its default
    // entries when the key is left out.
    EXPECT_EQ(tools.tool_execution.allowed_commands, ToolExecutionConfig{}.allowed_commands);
    EXPECT_FALSE(tools.tool_execution.enabled);
    EXPECT_EQ(tools.tool_execution.command_timeout_sec, 30u);

    // Other sections keep their defaults, lists included.
    const Config image = parse_ok("image-pipeline:\n  enabled: false\n");
    // The section is present here and the list is not mentioned, yet it keeps its defaults, as
    // allowed_commands does.
    EXPECT_EQ(image.image_pipeline.ignored_directories, ImagePipelineConfig{}.ignored_directories);

    // An empty section is a present section.
    const Config empty_routing = parse_ok("routing: {}\n");
    EXPECT_TRUE(empty_routing.routing.local_only_intents.empty());
}

// The numbers cover the notations and upper limits: 0x10 is 16, 0o17 is 1*8+7 = 15, and -1.5e1 is
// -15. 4294967295 and 18446744073709551615 are the largest values of 32 and 64 unsigned bits. An
// integer is accepted where a floating point number is expected, and !!str turns the 7 into text.
TEST(ConfigParse, ReadsEveryKind) {
    const Config c = parse_ok(R"(
server:
  bind: 0.0.0.0:9000
  upstream-timeout-secs: 0x10
  shutdown-grace-secs: 0
  sanitize-tools: True
  max-request-bytes: 33554432
  preprocess-streams: true
llm:
  model: 'tiny'
  max-context: 0o17
  temperature: 1
  top-p: .5
  repeat-penalty: -1.5e1
  top-k: 4294967295
  max-concurrent: 3
routing:
  local-only-intents: [SHELL]
  remote-only-intents:
    - "ARCHITECTURE"
    - EXPLORATION
    - ARCHITECTURE
  confidence-threshold: 1.0
image-pipeline:
  jpeg-quality: 255
  ocr-engine: !!str 7
cache:
  ttl-minutes: 18446744073709551615
logging:
  file: logs/gatrix.log
  level: "gatrix=debug,warn"
passthrough:
  request-headers: [OpenAI-Project]
  response-headers: ["x-ratelimit-*"]
  other-paths: true
)");
    EXPECT_EQ(c.server.bind, "0.0.0.0:9000");
    EXPECT_EQ(c.server.upstream_timeout_secs, 16u);
    EXPECT_EQ(c.server.shutdown_grace_secs, 0u);
    EXPECT_TRUE(c.server.sanitize_tools);
    EXPECT_EQ(c.llm.model, "tiny");
    EXPECT_EQ(c.llm.max_context, 15u);
    EXPECT_FLOAT_EQ(c.llm.temperature, 1.0f);
    EXPECT_FLOAT_EQ(c.llm.top_p, 0.5f);
    EXPECT_FLOAT_EQ(c.llm.repeat_penalty, -15.0f);
    EXPECT_EQ(c.llm.top_k, 4294967295u);
    EXPECT_EQ(c.llm.max_concurrent, 3u);
    EXPECT_EQ(c.routing.local_only_intents, std::vector<std::string>{"SHELL"});
    // Order and repeated entries are kept; the list is not treated as a set.
    EXPECT_EQ(c.routing.remote_only_intents,
              (std::vector<std::string>{"ARCHITECTURE", "EXPLORATION", "ARCHITECTURE"}));
    // 255 is the largest value that fits in 8 bits. The limit of 100 belongs to validation, which
    // parse_yaml does not run.
    EXPECT_EQ(c.image_pipeline.jpeg_quality, 255);
    EXPECT_EQ(c.image_pipeline.ocr_engine, "7");
    EXPECT_EQ(c.cache.ttl_minutes, 18446744073709551615u);
    EXPECT_EQ(c.logging.file, "logs/gatrix.log");
    EXPECT_EQ(c.logging.level, "gatrix=debug,warn");
    EXPECT_EQ(c.server.max_request_bytes, 33554432u);
    EXPECT_TRUE(c.server.preprocess_streams);
    EXPECT_EQ(c.passthrough.request_headers, std::vector<std::string>{"OpenAI-Project"});
    EXPECT_EQ(c.passthrough.response_headers, std::vector<std::string>{"x-ratelimit-*"});
    EXPECT_TRUE(c.passthrough.other_paths);
    // The routing section above is present without this key, so the default stays.
    EXPECT_EQ(c.routing.local_answers, "fixed");
    EXPECT_EQ(c.llm.endpoint, LlmConfig{}.endpoint);  // keys left out keep their defaults
}

// Null is accepted here because the field is optional. For a plain string such as server.bind the
// same ~ is an error.
TEST(ConfigParse, NullLogFileMeansNoFile) {
    for (const char* yaml : {"logging:\n  file: null\n", "logging:\n  file: ~\n", "logging:\n  file:\n"}) {
        SCOPED_TRACE(yaml);
        EXPECT_FALSE(parse_ok(yaml).logging.file.has_value());
    }
    // Quoted, it is a file name like any other.
    EXPECT_EQ(parse_ok("logging:\n  file: \"null\"\n").logging.file, "null");
}

// The first key is written with an underscore, so it is not the image-pipeline section and its
// jpeg-quality has no effect. Likewise command-timeout-secs is not the key behind
// command_timeout_sec, which stays at 30. A misspelt key thus changes nothing and raises no error.
TEST(ConfigParse, UnknownKeysAreSkippedWhateverTheirValue) {
    const Config c = parse_ok(R"(
image_pipeline:
  jpeg-quality: 0
extra: [1, {a: b}, !!binary aGk=]
extra-map: {x: {y: [z]}}
tool-execution:
  command-timeout-secs: 99
  unknown: [not, a, scalar]
  enabled: false
)");
    EXPECT_EQ(c.image_pipeline, ImagePipelineConfig{});
    EXPECT_EQ(c.tool_execution.command_timeout_sec, 30u);
    EXPECT_FALSE(c.tool_execution.enabled);
}

// No value is converted across types: a quoted number is not a number, and yes, on and 1 are not
// booleans. Each row also fixes part of the wording, since the message has to lead the user to the
// key and the place.
TEST(ConfigParse, RefusesWhatAStrictReaderRefuses) {
    struct Case {
        std::string_view yaml;
        std::string_view message_part;  // names the key, the problem and the position
    };
    // Numbers just past a type's range are refused, not wrapped: 256 for 8 bits, 4294967296 for
    // 32. Entries of a list are counted from 0, so the second one is [1]. Columns count
    // characters, not bytes: in the last row the two-byte é is column 11 and the control character
    // column 12. Rows holding a NUL need the sv suffix, as a plain literal would end at the first
    // NUL.
    const Case cases[] = {
        {"server:\n  upstream-timeout-secs: \"7\"\n",
         "server.upstream-timeout-secs: invalid type: string \"7\""},
        {"server:\n  sanitize-tools: yes\n", "server.sanitize-tools: invalid type: string \"yes\""},
        {"server:\n  sanitize-tools: on\n", "server.sanitize-tools"},
        {"server:\n  sanitize-tools: \"true\"\n", "server.sanitize-tools"},
        {"server:\n  sanitize-tools: 1\n", "invalid type: integer `1`, expected a boolean"},
        {"server:\n  bind: [a]\n",
         "server.bind: invalid type: sequence, expected a string at line 2 column 9"},
        {"server:\n  bind: ~\n", "server.bind: invalid type: null, expected a string"},
        {"server:\n  bind: {a: b}\n", "server.bind: invalid type: map"},
        {"image-pipeline:\n  jpeg-quality: 256\n", "image-pipeline.jpeg-quality: invalid value: 256"},
        {"image-pipeline:\n  jpeg-quality: 300\n", "at line 2 column 17"},
        {"image-pipeline:\n  jpeg-quality: -1\n", "invalid value: -1"},
        {"image-pipeline:\n  max-dimension: 4294967296\n", "image-pipeline.max-dimension: invalid value"},
        {"cache:\n  ttl-minutes: 18446744073709551616\n", "cache.ttl-minutes: invalid value"},
        {"llm:\n  max-context: 1.5\n", "llm.max-context: invalid type: floating point `1.5`"},
        {"llm:\n  max-context: 1_000\n", "llm.max-context"},
        {"llm:\n  temperature: warm\n", "llm.temperature: invalid type: string \"warm\", expected a number"},
        {"llm:\n  temperature: \"0.5\"\n", "llm.temperature"},
        {"routing:\n  local-only-intents: SHELL\n",
         "routing.local-only-intents: invalid type: string \"SHELL\""},
        {"routing:\n  local-only-intents: [SHELL, [META]]\n",
         "routing.local-only-intents[1]: invalid type: sequence"},
        {"routing:\n  local-only-intents: [SHELL, ~]\n", "routing.local-only-intents[1]: invalid type: null"},
        {"logging:\n  file: [a]\n", "logging.file: invalid type: sequence"},
        {"routing:\n  - confidence-threshold: 0.5\n", "routing: invalid type: sequence, expected a mapping"},
        {"routing:\n", "routing: invalid type: null, expected a mapping"},
        {"server: 8080\n", "server: invalid type: integer `8080`, expected a mapping"},
        {"- server\n", "invalid type: sequence, expected a mapping at line 1 column 1"},
        {"just text\n", "invalid type: string \"just text\", expected a mapping"},
        {"", "empty document"},
        {"# nothing but a comment\n", "empty document"},
        {"server: {}\n---\nllm: {}\n", "expected one YAML document, found 2"},
        {"server:\n  bind: [unclosed\n", "at line"},
        // Texts on which the YAML reader's document loop would never end.
        {",", "unexpected character ',' at line 1 column 1"},
        {"\n,\n", "unexpected character ',' at line 2 column 1"},
        {"# note\n,# x\n  a: b\n", "unexpected character ','"},
        // The YAML reader never returns on some control characters; they are refused first.
        {"\n,\0"sv, "control character U+0000 is not allowed at line 2 column 2"},
        {"#\0\n\0,\0\0"sv, "control character U+0000 is not allowed at line 1 column 2"},
        {"server:\n  bind: \"\x01\"\n", "control character U+0001 is not allowed at line 2 column 10"},
        {"llm:\n  model: \"\xc3\xa9\x7f\"\n", "control character U+007F is not allowed at line 2 column 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.yaml));
        const auto parsed = Config::parse_yaml(c.yaml);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind(), ConfigError::Kind::Parse);
        // Only a part is compared, so the rest of the message may change without touching the
        // table.
        EXPECT_NE(parsed.error().message().find(c.message_part), std::string::npos)
            << parsed.error().message();
        EXPECT_TRUE(parsed.error().display().starts_with("Failed to parse configuration: "));
    }
}

// Keeping the first or last of two equal keys would silently drop a setting, so the text is
// refused. A repeated key inside a section is reported with the section's name in front; one at
// the top level has no such prefix.
TEST(ConfigParse, RefusesRepeatedKeys) {
    struct Case {
        std::string_view yaml;
        std::string_view message_part;
    };
    // Keys are compared by their value after quotes are resolved, which makes level and "level"
    // the same key.
    const Case cases[] = {
        {"server:\n  bind: a\nserver:\n  bind: b\n",
         "duplicate entry with key \"server\" at line 3 column 1"},
        {"llm:\n  model: a\n  model: b\n", "llm: duplicate entry with key \"model\" at line 3"},
        // Also among keys that are otherwise skipped, and when written differently.
        {"llm:\n  junk: 1\n  junk: 2\n", "duplicate entry with key \"junk\""},
        {"logging:\n  level: info\n  \"level\": debug\n", "duplicate entry with key \"level\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.yaml));
        const auto parsed = Config::parse_yaml(c.yaml);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind(), ConfigError::Kind::Parse);
        EXPECT_NE(parsed.error().message().find(c.message_part), std::string::npos)
            << parsed.error().message();
    }
}

}  // namespace
}  // namespace gatrix::config
