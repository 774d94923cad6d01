/*
 * Checks how shell commands are proposed from the words of a conversation. Calls to select pass
 * through a gate first, made of the enabled switch, the intent and the confidence, and then depend
 * on the text. Calls to extract_commands skip that gate and show which part of the conversation is
 * read. The tests take the phrase rules, the gate and the choice of message in turn, and share the
 * three expected commands below.
 */
#include "pipeline/tool_pre_selector.hpp"

#include <gtest/gtest.h>

#include "testkit/messages.hpp"

namespace gatrix::pipeline {
namespace {

using testkit::message;
using types::ChatMessage;
using types::Intent;
using types::LocalCommand;
using types::MessageRole;

const LocalCommand LS_SRC{"ls", {"-la", "src"}};
const LocalCommand LS_TESTS{"ls", {"-la", "tests"}};
const LocalCommand FIND_FILES{"find", {".", "-type", "f"}};

TEST(ToolPreSelector, PhraseRulesOnTheLastUserMessage) {
    struct Case {
        std::string text;
        std::vector<LocalCommand> expected;
    };
    // One text gives at most one listing, and src wins over tests when both are named. The listing
    // comes before the find command even when the text asks for the count first. Matching ignores
    // case and word borders, so "profiles" counts as "files".
    const Case cases[] = {
        {"Show me what is in src", {LS_SRC}},
        {"list the tests folder", {LS_TESTS}},
        {"list src and tests", {LS_SRC}},
        {"how many files are there?", {FIND_FILES}},
        {"COUNT the FILES, then list src", {LS_SRC, FIND_FILES}},
        {"what's in the test dir", {LS_TESTS}},
        // A right single quotation mark is not the apostrophe.
        {"what\u2019s in src", {}},
        // Substrings: "listen" holds "list"; "source" does not hold "src".
        {"listen to the tests", {LS_TESTS}},
        {"list the source", {}},
        {"count the lines", {}},
        {"how many profiles", {FIND_FILES}},
        {"show", {}},
        {"", {}},
    };
    // Default settings must have the selector switched on, or each expected command here would be
    // missing.
    const ToolPreSelector selector{config::ToolExecutionConfig{}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(
            selector.select({Intent::Shell, 0.8f, "", std::nullopt}, {message(MessageRole::User, c.text)}),
            c.expected);
    }
}

TEST(ToolPreSelector, OnlyShellOrSureSimpleCodeWhenEnabled) {
    struct Case {
        std::string_view name;
        bool enabled;
        Intent intent;
        float confidence;
        bool selects;
    };
    const Case cases[] = {
        {"shell, any confidence", true, Intent::Shell, 0.0f, true},
        {"simple code at exactly 0.8", true, Intent::SimpleCode, 0.8f, false},
        {"simple code above 0.8", true, Intent::SimpleCode, 0.81f, true},
        {"simple code NaN", true, Intent::SimpleCode, std::numeric_limits<float>::quiet_NaN(), false},
        {"debug", true, Intent::Debug, 1.0f, false},
        {"meta", true, Intent::Meta, 1.0f, false},
        {"switched off", false, Intent::Shell, 1.0f, false},
    };
    // The phrase rules turn this text into a listing of src, so an empty result can come only from
    // the gate.
    const std::vector<ChatMessage> messages = {message(MessageRole::User, "list src")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::ToolExecutionConfig settings;
        settings.enabled = c.enabled;
        const auto got =
            ToolPreSelector(settings).select({c.intent, c.confidence, "", std::nullopt}, messages);
        EXPECT_EQ(got, c.selects ? std::vector{LS_SRC} : std::vector<LocalCommand>{});
    }
}

TEST(ToolPreSelector, ReadsOnlyTheLastUserMessageAndItsTextParts) {
    struct Case {
        std::string_view name;
        std::vector<ChatMessage> messages;
        std::vector<LocalCommand> expected;
    };
    // When the last user message asks for nothing, as "thanks" does, the search does not go back
    // to an earlier one. In the last case the image URL holds "src"; if it were read, src would
    // win and the result would be LS_SRC instead of LS_TESTS.
    const Case cases[] = {
        {"earlier user message ignored",
         {message(MessageRole::User, "list src"), message(MessageRole::User, "thanks")},
         {}},
        {"later assistant message ignored",
         {message(MessageRole::User, "list src"), message(MessageRole::Assistant, "how many files")},
         {LS_SRC}},
        {"no user message", {message(MessageRole::System, "list src")}, {}},
        {"text parts lower-cased and joined",
         {message(MessageRole::User,
                  std::vector{types::ContentPart::make_text("LIST"),
                              types::ContentPart::make_image({"http://x/src.png", std::nullopt}),
                              types::ContentPart::make_text("Tests")})},
         {LS_TESTS}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The function is static and takes neither intent nor settings, so these cases test the
        // reading of messages alone.
        EXPECT_EQ(ToolPreSelector::extract_commands(c.messages), c.expected);
    }
}

}  // namespace
}  // namespace gatrix::pipeline
