/*
 * Pins down the keyword classifier by feeding tables of chats to classify_fast and comparing the
 * intent, the confidence and the exact reasoning text. The first table sends one user message and
 * varies its wording, which fixes the keyword that wins; the second varies which messages and
 * content parts are present, which fixes the text that gets searched. The call is static and the
 * rows share no state, so they can be added or reordered freely.
 */
#include "intent/fast_classifier.hpp"

#include <gtest/gtest.h>

#include "testkit/messages.hpp"

namespace gatrix::intent {
namespace {

using testkit::message;
using testkit::user;
using types::ChatMessage;
using types::ContentPart;
using types::Intent;
using types::MessageRole;

// The confidence belongs to the rule that matched, not to the wording: rows with the same
// reasoning expect the same number, such as 0.75 for the debug rule. Text that no rule matches is
// still a normal result, Unknown with 0.3.
TEST(FastClassifier, FirstMatchingKeywordOfTheFirstMatchingRuleDecides) {
    struct Case {
        std::string text;
        Intent intent;
        float confidence;
        std::string_view reasoning;
    };
    // Rows whose text fits two rules pin the order of the rules, so moving a rule or a keyword in
    // the classifier changes their result even when the keyword lists stay the same.
    const Case cases[] = {
        {"List The Files", Intent::Shell, 0.8f, "Matched shell-related keywords"},
        {"please run the tests", Intent::Shell, 0.8f, "Matched shell-related keywords"},
        // "test" inside "latest" is found by the shell rule before "what is the " is tried.
        {"what is the latest version", Intent::Shell, 0.8f, "Matched shell-related keywords"},
        // "find " wins over "find where" of the exploration rule.
        {"find where it is defined", Intent::Shell, 0.8f, "Matched shell-related keywords"},
        {"who are you", Intent::Meta, 0.9f, "Matched meta-question keywords"},
        {"WHAT ARE YOUR LIMITATIONS", Intent::Meta, 0.9f, "Matched meta-question keywords"},
        {"fix the typo", Intent::SimpleCode, 0.7f, "Matched simple code keywords"},
        // "error in" wins over "error" of the debug rule.
        {"there is an error in line 3", Intent::SimpleCode, 0.7f, "Matched simple code keywords"},
        // "fix" at the very end has no following space.
        {"can you fix", Intent::Unknown, 0.3f, "No patterns matched, using default"},
        {"it crashes on start", Intent::Debug, 0.75f, "Matched debug/error keywords"},
        {"a bug", Intent::Debug, 0.75f, "Matched debug/error keywords"},
        {"see the attached screenshot", Intent::Vision, 0.8f, "Matched vision-related keywords"},
        {"can you review this", Intent::Review, 0.7f, "Matched review/analysis keywords"},
        // "architecture" stands in a later rule than "review".
        {"review the architecture", Intent::Review, 0.7f, "Matched review/analysis keywords"},
        {"we should refactor it", Intent::Architecture, 0.7f, "Matched architecture/design keywords"},
        {"a plan for later", Intent::Architecture, 0.7f, "Matched architecture/design keywords"},
        {"explain this function", Intent::Exploration, 0.7f, "Matched exploration/understanding keywords"},
        {"where is main", Intent::Exploration, 0.7f, "Matched exploration/understanding keywords"},
        {"hello", Intent::Unknown, 0.3f, "No patterns matched, using default"},
        // Unicode lower-casing: the Kelvin sign (U+212A) lower-cases to the ASCII letter k.
        {"please chec\u212A this", Intent::Review, 0.7f, "Matched review/analysis keywords"},
        {"ÜNICODE: EXPLAIN", Intent::Exploration, 0.7f, "Matched exploration/understanding keywords"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A chat of one message leaves nothing to select, so a failure here points at the keywords
        // and not at the choice of message.
        const auto got = FastClassifier::classify_fast({user(c.text)});
        EXPECT_EQ(got.intent, c.intent);
        EXPECT_FLOAT_EQ(got.confidence, c.confidence);
        EXPECT_EQ(got.reasoning, c.reasoning);
        EXPECT_FALSE(got.sub_intent.has_value());
    }
}

// The two reasonings for Unknown tell apart what the intent alone cannot: "No user message found"
// means there was no content to search, "No patterns matched" means content was found but held no
// keyword.
TEST(FastClassifier, ReadsOnlyTheLastUserMessage) {
    struct Case {
        std::string_view name;
        std::vector<ChatMessage> messages;
        Intent intent;
        std::string_view reasoning;
    };
    // An empty last user message does not make the search go back to an earlier one: "run the
    // tests" before it would give Shell. An image part counts as content, but its URL is not
    // searched, or "debug" in it would match. "Look At" and "THIS" in separate parts do not match
    // while "Look At This" in one part does, so parts are not joined by a single space.
    const Case cases[] = {
        {"assistant after user",
         {user("explain the loop"), message(MessageRole::Assistant, "run the tests")},
         Intent::Exploration,
         "Matched exploration/understanding keywords"},
        {"earlier user message ignored",
         {user("run the tests"), user("hello")},
         Intent::Unknown,
         "No patterns matched, using default"},
        {"last user message empty",
         {user("run the tests"), user("")},
         Intent::Unknown,
         "No user message found"},
        {"empty part list",
         {user("run the tests"), message(MessageRole::User, std::vector<ContentPart>{})},
         Intent::Unknown,
         "No user message found"},
        {"no messages", {}, Intent::Unknown, "No user message found"},
        {"no user message",
         {message(MessageRole::System, "run "), message(MessageRole::Tool, "build")},
         Intent::Unknown,
         "No user message found"},
        {"only an image part",
         {message(MessageRole::User,
                  std::vector{ContentPart::make_image({"http://x/debug.png", std::nullopt})})},
         Intent::Unknown,
         "No patterns matched, using default"},
        {"text parts joined, images skipped",
         {message(MessageRole::User, std::vector{ContentPart::make_text("Look At"),
                                                 ContentPart::make_image({"http://x/a.png", std::nullopt}),
                                                 ContentPart::make_text("THIS")})},
         Intent::Unknown,
         "No patterns matched, using default"},
        {"keyword inside one text part",
         {message(MessageRole::User,
                  std::vector{ContentPart::make_text("hello"), ContentPart::make_text("Look At This")})},
         Intent::Vision,
         "Matched vision-related keywords"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = FastClassifier::classify_fast(c.messages);
        EXPECT_EQ(got.intent, c.intent);
        EXPECT_EQ(got.reasoning, c.reasoning);
        // Only the default confidence is checked here; the values of the matching rules are
        // covered by the keyword table above.
        if (c.intent == Intent::Unknown) {
            EXPECT_FLOAT_EQ(got.confidence, 0.3f);
        }
    }
}

}  // namespace
}  // namespace gatrix::intent
