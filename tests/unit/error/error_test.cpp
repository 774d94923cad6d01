/*
 * Pins the outward face of Error and ConfigError: name, HTTP status, code, display text, JSON
 * body, cause and debug form. An error is built through a factory for its variant, some of which
 * wrap a lower-level error such as ConfigError or IoError, and is then read back through its
 * accessors. The expected texts are written out in full, so a changed status, code or wording
 * shows up here. The operating system cases expect the error numbers and messages of Linux.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace gatrix {
namespace {

TEST(Error, EachVariantHasItsStatusCodeAndPrefix) {
    struct Case {
        Error error;
        std::string_view name;
        unsigned status;
        std::string_view code;
        std::string_view display;
    };
    // The status separates the party at fault: 400 and 422 for what the client sent, 502 and 504
    // for the far side, 500 for the gateway itself. A new variant needs a row here, as the table
    // does not find missing ones.
    const Case cases[] = {
        {Error::config(ConfigError::not_found("nf")), "Config", 500, "CONFIG_ERROR",
         "Configuration error: nf"},
        {Error::http(HttpError{"connect failed"}), "Http", 502, "HTTP_ERROR",
         "HTTP request error: connect failed"},
        {Error::json(JsonError{"bad at line 1 column 2"}), "Json", 400, "JSON_ERROR",
         "JSON error: bad at line 1 column 2"},
        {Error::llm("x"), "Llm", 502, "LLM_ERROR", "LLM inference error: x"},
        {Error::intent("x"), "Intent", 500, "INTENT_ERROR", "Intent classification error: x"},
        {Error::image("x"), "Image", 422, "IMAGE_ERROR", "Image processing error: x"},
        {Error::io(IoError::os(EADDRINUSE)), "Io", 500, "IO_ERROR",
         "IO error: Address already in use (os error 98)"},
        {Error::timeout("abc"), "Timeout", 504, "TIMEOUT_ERROR", "Timeout error: abc"},
        {Error::invalid_request("x"), "InvalidRequest", 400, "INVALID_REQUEST", "Invalid request: x"},
        {Error::upstream("x"), "Upstream", 502, "UPSTREAM_ERROR", "Upstream error: x"},
        {Error::routing("x"), "Routing", 500, "ROUTING_ERROR", "Routing error: x"},
        {Error::tool_execution("x"), "ToolExecution", 500, "TOOL_EXECUTION_ERROR", "Tool execution error: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(c.error.name(), c.name);
        EXPECT_EQ(c.error.http_status(), c.status);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.display(), c.display);
        // The expected body is glued together without escaping, which works because no display
        // text in this table holds a quote, backslash or control character. Escaping has its own
        // test below.
        EXPECT_EQ(c.error.json_body(), R"({"error":{"code":")" + std::string(c.code) + R"(","message":")" +
                                           std::string(c.display) + R"("}})");
    }
}

// The cause is the wrapped error's own display text, without the outer prefix: the full display of
// the first one would be "Configuration error: Invalid configuration: v". Variants that hold plain
// text have no inner error and give nullopt.
TEST(Error, OnlyWrappedErrorsReportACause) {
    EXPECT_EQ(Error::config(ConfigError::validation("v")).cause(), "Invalid configuration: v");
    EXPECT_EQ(Error::http(HttpError{"h"}).cause(), "h");
    EXPECT_EQ(Error::json(JsonError{"j"}).cause(), "j");
    EXPECT_EQ(Error::io(IoError::custom("Other", "Server error: boom")).cause(), "Server error: boom");
    EXPECT_EQ(Error::timeout("t").cause(), std::nullopt);
    EXPECT_EQ(Error::routing("r").cause(), std::nullopt);
}

TEST(Error, EmptyTextKeepsItsPrefix) {
    const Error e = Error::routing("");
    // The prefix stays complete, trailing space included, when there is no text to follow it.
    EXPECT_EQ(e.display(), "Routing error: ");
    EXPECT_EQ(e.http_status(), 500u);
    EXPECT_EQ(e.json_body(), R"({"error":{"code":"ROUTING_ERROR","message":"Routing error: "}})");
    EXPECT_EQ(e.debug(), R"(Routing(""))");
}

TEST(Error, JsonBodyEscapesQuotesAndLineBreaks) {
    const Error e = Error::invalid_request("field \"model\" is\nmissing\\\t\x01");
    EXPECT_EQ(
        e.json_body(),
        R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: field \"model\" is\nmissing\\\t\u0001"}})");
}

// Display adds one prefix per layer, whereas debug nests the variant names, as in
// Config(Validation("...")). A not_found error adds no prefix of its own, so only the outer one
// appears in its JSON message.
TEST(Error, NestedDisplayAndDebugForms) {
    const Error bind =
        Error::config(ConfigError::validation("Invalid bind address: invalid socket address syntax"));
    EXPECT_EQ(
        bind.display(),
        "Configuration error: Invalid configuration: Invalid bind address: invalid socket address syntax");
    EXPECT_EQ(bind.debug(), R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");

    const Error not_found = Error::config(ConfigError::not_found(
        "Configuration file not found: \"gatrix.yaml\". Create one from config/default.yaml"));
    EXPECT_EQ(
        not_found.debug(),
        R"(Config(NotFound("Configuration file not found: \"gatrix.yaml\". Create one from config/default.yaml")))");
    EXPECT_EQ(not_found.http_status(), 500u);
    EXPECT_TRUE(not_found.json_body().find(
                    R"("message":"Configuration error: Configuration file not found)") != std::string::npos);

    EXPECT_EQ(Error::timeout("say \"hi\"").debug(), R"(Timeout("say \"hi\""))");
    // An operating system error shows its parts as fields in debug form, with no "(os error 98)"
    // suffix, which belongs to the display text.
    EXPECT_EQ(Error::io(IoError::os(EADDRINUSE)).debug(),
              R"(Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" }))");
}

TEST(ConfigError, DisplayAndDebugPerVariant) {
    struct Case {
        ConfigError error;
        std::string_view display;
        std::string_view debug;
    };
    // file_read and parse wrap another error and add their prefix to its text, validation prefixes
    // plain text, and not_found shows its text unchanged. In debug form the quotes inside the text
    // are escaped.
    const Case cases[] = {
        {ConfigError::file_read(IoError::os(ENOENT)),
         "Failed to read configuration file: No such file or directory (os error 2)",
         R"(FileRead(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"},
        {ConfigError::parse(YamlError{"server.bind: invalid type: sequence at line 2 column 9"}),
         "Failed to parse configuration: server.bind: invalid type: sequence at line 2 column 9",
         R"(Parse("server.bind: invalid type: sequence at line 2 column 9"))"},
        {ConfigError::not_found("no \"x\""), "no \"x\"", R"(NotFound("no \"x\""))"},
        {ConfigError::validation("server.bind must not be empty"),
         "Invalid configuration: server.bind must not be empty",
         R"(Validation("server.bind must not be empty"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.display));
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

}  // namespace
}  // namespace gatrix
