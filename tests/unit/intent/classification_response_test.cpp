/*
 * Checks how parse_classification_response finds the JSON in a free-form text answer and turns it
 * into intent, confidence, reasoning and sub_intent. The first test runs a table of answers that
 * must parse, including those whose members are missing or of the wrong type and fall back to
 * defaults. The second feeds answers whose cut-out text isn't one valid JSON value and expects an
 * Intent error. The function is called without a classifier object, so the cases don't depend on
 * each other or on their order.
 */
#include <gtest/gtest.h>

#include "intent/intent_classifier.hpp"

namespace gatrix::intent {
namespace {

using types::Intent;

// What one answer must yield. A missing or mistyped member shows up as its default:
// Intent::Unknown, 0 for the confidence, the text "No reasoning provided", and no sub_intent.
struct Expected {
    Intent intent;
    float confidence;
    std::string reasoning;
    std::optional<std::string> sub_intent;
};

// Success only means that some JSON value was found. A list, number or string parses too and
// yields the defaults throughout, so callers can't take a result for a recognized intent.
TEST(ParseClassificationResponse, CutsTheJsonOutOfTheAnswerAndReadsItsMembers) {
    struct Case {
        // Printed through SCOPED_TRACE when a check fails, since all cases share the same lines of
        // checks.
        std::string_view name;
        std::string answer;
        Expected expected;
    };
    // The first cases fix the order of the cutting rules: a json fence, then first to last brace,
    // then first to last bracket, then the whole trimmed text. "result: [1, 2] done" has no
    // braces, so "[1, 2]" is cut out; being a list, it has no members to read. Inside a fence the
    // earlier of brace and bracket starts the JSON, so an object nested in a list isn't searched
    // for an intent. The later cases fix how single members are read: the confidence must be a
    // JSON number and isn't clamped, so 1.7 and -2 come through unchanged while "0.9" in quotes
    // gives 0.
    const Case cases[] = {
        {"fenced object, lower-case intent",
         "```json\n{\"intent\": \"debug\", \"confidence\": 0.95, \"reasoning\": \"stack trace\"}\n```",
         {Intent::Debug, 0.95f, "stack trace", std::nullopt}},
        {"prose around an object, integer confidence",
         "Sure, here: {\"intent\": \"SHELL\", \"confidence\": 1} hope that helps",
         {Intent::Shell, 1.0f, "No reasoning provided", std::nullopt}},
        // A list member inside a fenced object: the brace before the bracket starts the JSON.
        {"fenced object holding a list",
         "```json\n{\"intent\": \"REVIEW\", \"tags\": [\"a\", \"b\"], \"confidence\": 0.6}\n```",
         {Intent::Review, 0.6f, "No reasoning provided", std::nullopt}},
        {"fenced list before any brace",
         "```json\n[1, {\"intent\": \"SHELL\"}]\n```",
         {Intent::Unknown, 0.0f, "No reasoning provided", std::nullopt}},
        {"fence without a closing fence",
         "```json {\"intent\": \"META\", \"confidence\": 0.5}",
         {Intent::Meta, 0.5f, "No reasoning provided", std::nullopt}},
        // The fenced text ends at the closing fence, not at the last brace of the answer.
        {"fenced object ends at the closing fence",
         "```json\n{\"intent\": \"VISION\"}\n``` and }",
         {Intent::Vision, 0.0f, "No reasoning provided", std::nullopt}},
        // A fence without the word json gets no treatment: the outermost braces are taken.
        {"plain fence",
         "```\n{\"intent\": \"EXPLORATION\", \"confidence\": 0.7}\n```",
         {Intent::Exploration, 0.7f, "No reasoning provided", std::nullopt}},
        // An opening fence with nothing bracketed after it falls back to the other rules.
        {"fence, braces only before it",
         "{\"intent\": \"ARCHITECTURE\"} ```json nothing",
         {Intent::Architecture, 0.0f, "No reasoning provided", std::nullopt}},
        {"outermost brackets without braces",
         "result: [1, 2] done",
         {Intent::Unknown, 0.0f, "No reasoning provided", std::nullopt}},
        // The last closing brace stands before the first opening one: no span; brackets are tried.
        {"braces in the wrong order",
         "} [3] {",
         {Intent::Unknown, 0.0f, "No reasoning provided", std::nullopt}},
        // Unicode white space (no-break space, ideographic space) around a bare value is trimmed.
        {"trimmed bare value",
         "\u00a0 \"SHELL\" \u3000\n",
         {Intent::Unknown, 0.0f, "No reasoning provided", std::nullopt}},
        {"confidence as a string",
         R"({"intent": "SHELL", "confidence": "0.9"})",
         {Intent::Shell, 0.0f, "No reasoning provided", std::nullopt}},
        {"confidence out of range kept",
         R"({"intent": "DEBUG", "confidence": 1.7})",
         {Intent::Debug, 1.7f, "No reasoning provided", std::nullopt}},
        {"negative confidence kept",
         R"({"confidence": -2})",
         {Intent::Unknown, -2.0f, "No reasoning provided", std::nullopt}},
        {"intent outside the vocabulary",
         R"({"intent": "COOKING", "confidence": 0.9})",
         {Intent::Unknown, 0.9f, "No reasoning provided", std::nullopt}},
        {"intent simple_code",
         R"({"intent": "simple_code"})",
         {Intent::SimpleCode, 0.0f, "No reasoning provided", std::nullopt}},
        {"intent SimpleCode",
         R"({"intent": "SimpleCode"})",
         {Intent::SimpleCode, 0.0f, "No reasoning provided", std::nullopt}},
        {"intent not a string",
         R"({"intent": 3, "reasoning": "r"})",
         {Intent::Unknown, 0.0f, "r", std::nullopt}},
        {"reasoning not a string",
         R"({"intent": "META", "reasoning": ["r"]})",
         {Intent::Meta, 0.0f, "No reasoning provided", std::nullopt}},
        {"sub_intent string",
         R"({"intent": "SHELL", "sub_intent": "listing"})",
         {Intent::Shell, 0.0f, "No reasoning provided", "listing"}},
        {"sub_intent null",
         R"({"intent": "SHELL", "sub_intent": null})",
         {Intent::Shell, 0.0f, "No reasoning provided", std::nullopt}},
        {"sub_intent number",
         R"({"intent": "SHELL", "sub_intent": 4})",
         {Intent::Shell, 0.0f, "No reasoning provided", std::nullopt}},
        {"further members ignored",
         R"({"x": {"y": [1]}, "intent": "REVIEW", "confidence": 0.25, "z": true})",
         {Intent::Review, 0.25f, "No reasoning provided", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = IntentClassifier::parse_classification_response(c.answer);
        // ASSERT, not EXPECT: the lines below dereference `got`, which is undefined without a
        // value. A failure here therefore also skips the remaining cases.
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(got->intent, c.expected.intent);
        // Allows for rounding in the last places, as a decimal such as 0.95 has no exact float
        // form.
        EXPECT_FLOAT_EQ(got->confidence, c.expected.confidence);
        EXPECT_EQ(got->reasoning, c.expected.reasoning);
        // Compares the optionals themselves, so an empty string would not pass for an absent
        // sub_intent.
        EXPECT_EQ(got->sub_intent, c.expected.sub_intent);
    }
}

// Cutting never repairs the text: whatever the rules select must parse as a whole, or the answer
// is an error, not a result with Intent::Unknown.
TEST(ParseClassificationResponse, FailsWhenTheCutOutTextIsNotOneJsonValue) {
    // In the fourth answer the cut runs to the last brace and gives {"intent": "SHELL"} and then
    // }, where text follows a complete object. The fifth is cut correctly but has a trailing
    // comma, which JSON forbids. In the last one no closing bracket ends the list, so no rule
    // finds a span and the fence itself stays in the text. Empty and blank answers leave nothing
    // to parse.
    const std::string_view answers[] = {
        "I think this is a shell request.",
        "",
        "   \n\t",
        "{\"intent\": \"SHELL\"} and then } more",  // first brace through last brace
        "```json\n{\"intent\": \"SHELL\",}\n```",
        "{\"intent\": \"SHELL\"",  // no closing brace, no bracket: the whole text
        "```json [1, 2",
    };
    for (std::string_view answer : answers) {
        SCOPED_TRACE(answer);
        auto got = IntentClassifier::parse_classification_response(answer);
        // Has to stop here on a wrong success, because error() may only be called when there is no
        // value.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), ErrorKind::Intent);
        // Only the fixed prefix is compared; the detail after it may differ from case to case.
        EXPECT_TRUE(got.error().display().starts_with(
            "Intent classification error: Failed to parse intent classification: "))
            << got.error().display();
    }
}

}  // namespace
}  // namespace gatrix::intent
