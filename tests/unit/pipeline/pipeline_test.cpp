// Pipeline runs against a fake local LLM, one per route, and with the LLM unreachable.

#include "pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <regex>

#include "testkit/fake_server.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/messages.hpp"
#include "testkit/run.hpp"
#include "types/json.hpp"

namespace gatrix::pipeline {
namespace {

using testkit::CHAT_PATH;
using testkit::FakeServer;
using testkit::LogCapture;
using testkit::message;
using types::ChatMessage;
using types::MessageRole;
using types::Route;

// A fake local LLM whose every answer is `answer` as the first choice's content.
FakeServer llm_answering(std::string_view answer) {
    return FakeServer(
        testkit::answer_all(testkit::response(200, testkit::JSON, testkit::completion_body(answer))));
}

// By default the limit is two text lines, so the four-line user text of CONVERSATION is over it,
// while 1024 bytes leave its 29 bytes well inside the local limit. A test that compares routes or
// messages relies on both defaults.
Pipeline pipeline_for(const std::string& endpoint, std::uint64_t max_text_lines = 2,
                      std::uint64_t local_max_user_bytes = 1024) {
    config::Config config;
    config.llm.endpoint = endpoint;
    config.llm.timeout_secs = 5;
    config.text_compression.max_text_lines = max_text_lines;
    config.routing.local_max_user_bytes = local_max_user_bytes;
    auto pipeline = Pipeline::create(std::move(config));
    // ASSERT_TRUE cannot stand here: it expands to a bare return, which a function with a return
    // value does not accept.
    EXPECT_TRUE(pipeline.has_value());
    return std::move(*pipeline);
}

// Keeps the lines of one log target, in the order they were logged and whatever their level. Tests
// can then check counts and positions without counting what other targets, such as gatrix::llm,
// write in between.
std::vector<std::string> pipeline_lines(const LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
        if (line.target == "gatrix::pipeline") lines.push_back(line.message);
    }
    return lines;
}

// The duration differs from run to run, so it is matched as digits. regex_match needs the whole
// line to fit, so extra text before or after fails. Both arguments go into the pattern unescaped
// and must hold no regex metacharacters.
bool is_completion_line(const std::string& line, std::string_view intent, std::string_view route) {
    return std::regex_match(
        line, std::regex(fmt::format("Pipeline completed in [0-9]+ms, intent={}, route={}", intent, route)));
}

// Both texts are over the default limit of two lines. The system text has three lines and must
// still come through whole on the forwarding routes, which shows that compression picks messages
// by role. The user text has four lines and names src, so it serves the compression and the
// command checks alike.
const std::vector<ChatMessage> CONVERSATION = {
    message(MessageRole::System, "one\ntwo\nthree"),
    message(MessageRole::User, "show me\nwhat is\nin src\nplease"),
};

TEST(Pipeline, LocalOnlyKeepsMessagesAndProposesCommands) {
    auto llm = llm_answering(R"({"intent": "SHELL", "confidence": 0.95, "reasoning": "listing"})");
    const auto pipeline = pipeline_for(llm.url(CHAT_PATH));
    LogCapture log;

    auto got = testkit::run(pipeline.process({CONVERSATION, {}, std::nullopt, {}, {}}));

    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->classification,
              (types::IntentClassification{types::Intent::Shell, 0.95f, "listing", std::nullopt}));
    EXPECT_EQ(got->route, Route::LocalOnly);
    EXPECT_TRUE(got->is_local);
    // The user text has four lines against a limit of two, so equality here proves that the local
    // route skips compression.
    EXPECT_EQ(got->messages, CONVERSATION);
    // The command comes from the user's words "show" and "src"; the LLM's answer holds no command.
    EXPECT_EQ(got->local_commands, (std::vector<types::LocalCommand>{{"ls", {"-la", "src"}}}));
    EXPECT_TRUE(got->image_results.empty());
    const auto lines = pipeline_lines(log);
    // Exactly two lines means that neither the compression stage nor the image stage announced
    // itself.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Stage 1: Intent Classification");
    EXPECT_TRUE(is_completion_line(lines[1], "SHELL", "local_only")) << lines[1];
    // One request is the classification call; answering locally costs no second call to the LLM.
    EXPECT_EQ(llm.requests().size(), 1u);
}

// The LLM gives the same sure SHELL answer in every case, so a change of route can come only from
// the messages, the traits or the byte limit.
TEST(Pipeline, LocalAnswersOnlyWhereTheyCanStandInForTheModel) {
    auto llm = llm_answering(R"({"intent": "SHELL", "confidence": 0.95})");
    // The text is empty and the call sits in tool_calls, so a check that looked at texts alone
    // would miss this turn.
    ChatMessage with_calls = message(MessageRole::Assistant, "");
    with_calls.tool_calls =
        std::vector<types::ToolCall>{{"c1", "function", types::ToolCallFunction{"ls", "{}"}}};
    // This text has 14 bytes. The limit is inclusive: with 14 the request is answered locally,
    // with 13 it is one byte over and goes on to the remote.
    const ChatMessage ask = message(MessageRole::User, "list the files");
    struct Case {
        std::string_view name;
        std::vector<ChatMessage> messages;
        types::RequestTraits traits;
        std::uint64_t max_user_bytes;
        std::string_view refusal;  // empty: answered locally
    };
    // A tool turn is found in two ways: from the messages themselves, or from the tool_turns trait
    // when the messages do not show it. In the tool result case the assistant turn comes after the
    // last user message, so the rule on earlier assistant turns does not apply and the tool reason
    // is the one reported.
    const Case cases[] = {
        {"a first short question", {message(MessageRole::System, "be brief"), ask}, {}, 1024, ""},
        {"exactly at the byte limit", {ask}, {}, 14, ""},
        {"one byte over",
         {ask},
         {},
         13,
         "the last user message has 14 bytes, more than routing.local-max-user-bytes (13)"},
        {"nothing local at all", {ask}, {}, 0, "routing.local-max-user-bytes is 0"},
        {"tools offered", {ask}, {.offers_tools = true}, 1024, "the request offers tools"},
        {"structured output",
         {ask},
         {.structured_output = true},
         1024,
         "the request asks for structured output"},
        {"a tool turn the messages do not show",
         {ask},
         {.tool_turns = true},
         1024,
         "the conversation holds a tool call or result"},
        {"a tool result",
         {ask, with_calls, message(MessageRole::Tool, "a b")},
         {},
         1024,
         "the conversation holds a tool call or result"},
        {"an earlier assistant turn",
         {ask, message(MessageRole::Assistant, "which folder?"), ask},
         {},
         1024,
         "an assistant turn comes before the last user message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The byte limit is part of the configuration, so each case needs its own pipeline. A
        // limit of 1000 lines keeps these short texts far from being cut.
        const auto pipeline = pipeline_for(llm.url(CHAT_PATH), 1000, c.max_user_bytes);
        // A fresh capture per case keeps a refusal logged by an earlier case from satisfying the
        // search below.
        LogCapture log;
        types::ProcessRequest request{c.messages, {}, std::nullopt, c.traits, {}};
        auto got = testkit::run(pipeline.process(std::move(request)));
        ASSERT_TRUE(got.has_value());
        if (c.refusal.empty()) {
            EXPECT_EQ(got->route, Route::LocalOnly);
            EXPECT_TRUE(got->is_local);
            continue;
        }
        EXPECT_EQ(got->route, Route::LocalThenRemote);
        EXPECT_FALSE(got->is_local);
        EXPECT_TRUE(got->local_commands.empty());
        const auto debug = log.at(log::Level::Debug);
        // The reason is part of the compared text, so a case that is refused for another reason
        // than the one it was written for fails too.
        const std::string wanted =
            fmt::format("Not answered locally: {}; route local_then_remote", c.refusal);
        EXPECT_TRUE(std::ranges::any_of(debug, [&](const auto& line) { return line.message == wanted; }))
            << wanted;
        const auto lines = pipeline_lines(log);
        EXPECT_NE(std::ranges::find(lines, "Stage 2-4: Context Compression & Prompt Engineering"),
                  lines.end());
        // The intent stays SHELL after a refusal: what changes is the route, not the
        // classification.
        EXPECT_TRUE(is_completion_line(lines.back(), "SHELL", "local_then_remote")) << lines.back();
    }
}

// Covers both routes that send the conversation on. Each must shorten the user message, offer no
// local commands and log the compression stage between classification and completion.
TEST(Pipeline, ForwardingRoutesCompressUserMessages) {
    struct Case {
        std::string_view answer;
        Route route;
        std::string_view intent;
        std::string_view route_name;
    };
    // SHELL_ISH is no known intent name. The answer still counts as a classification and is
    // reported as UNKNOWN, with no fallback warning among the three expected lines.
    const Case cases[] = {
        {R"({"intent": "VISION", "confidence": 0.9})", Route::LocalThenRemote, "VISION", "local_then_remote"},
        {R"({"intent": "ARCHITECTURE", "confidence": 0.2})", Route::RemoteOnly, "ARCHITECTURE",
         "remote_only"},
        // A classification the routing sends to the remote for lack of confidence.
        {R"({"intent": "SHELL_ISH", "confidence": 0.1})", Route::RemoteOnly, "UNKNOWN", "remote_only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // The fake server's answer is fixed when it is built, so every case starts its own.
        auto llm = llm_answering(c.answer);
        const auto pipeline = pipeline_for(llm.url(CHAT_PATH));
        LogCapture log;

        auto got = testkit::run(pipeline.process({CONVERSATION, {}, std::nullopt, {}, {}}));

        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(got->route, c.route);
        EXPECT_FALSE(got->is_local);
        EXPECT_TRUE(got->local_commands.empty());
        // With two lines allowed, the first and the last of the four survive, and a marker stands
        // for the two between them: "what is" and "in src". The marker comes on top of the limit,
        // so the result has three lines.
        const std::vector<ChatMessage> expected = {
            CONVERSATION[0],
            message(MessageRole::User,
                    "show me\n[Gatrix: 2 lines left out of the middle of this text]\nplease"),
        };
        EXPECT_EQ(got->messages, expected);
        const auto lines = pipeline_lines(log);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "Stage 1: Intent Classification");
        EXPECT_EQ(lines[1], "Stage 2-4: Context Compression & Prompt Engineering");
        EXPECT_TRUE(is_completion_line(lines[2], c.intent, c.route_name)) << lines[2];
    }
}

// META is routed locally, so no compression line appears, and the middle log line can come only
// from the image stage. That stage depends on the switch and the images, not on whether the
// request is forwarded.
TEST(Pipeline, ImageStageRunsOnlyWhenSwitchedOnAndImagesAreHandedOver) {
    auto llm = llm_answering(R"({"intent": "META", "confidence": 0.9})");
    struct Case {
        std::string_view name;
        bool enabled;
        std::vector<types::ImageInput> images;
        // Without a value the stage must be skipped: no log line and no image results.
        std::optional<std::string> stage_line;
    };
    const Case cases[] = {
        {"three images",
         true,
         {{"docs/a.png"}, {"/assets/b.png"}, {"C.PNG"}},
         "Stage 5-8: Image Processing (3 images)"},
        {"switched off", false, {{"docs/a.png"}}, std::nullopt},
        {"no images", true, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The configuration is built here because pipeline_for has no parameter for the image
        // switch.
        config::Config config;
        config.llm.endpoint = llm.url(CHAT_PATH);
        config.image_pipeline.enabled = c.enabled;
        auto pipeline = Pipeline::create(config);
        ASSERT_TRUE(pipeline.has_value());
        LogCapture log;

        auto got = testkit::run(pipeline->process({CONVERSATION, c.images, std::nullopt, {}, {}}));

        ASSERT_TRUE(got.has_value()) << got.error().display();
        const auto lines = pipeline_lines(log);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(is_completion_line(lines.back(), "META", "local_only")) << lines.back();
        if (c.stage_line) {
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[1], *c.stage_line);
            // Results keep the order of the input images, and a dropped image still has its entry:
            // "/assets/b.png" stays at index 1, so "C.PNG" is found at index 2.
            ASSERT_EQ(got->image_results.size(), 3u);
            EXPECT_EQ(got->image_results[0].path, "docs/a.png");
            EXPECT_EQ(got->image_results[1].transmission, types::ImageTransmission::Dropped);
            EXPECT_EQ(got->image_results[2].forwarded_path, "C.PNG");
        } else {
            EXPECT_EQ(lines.size(), 2u);
            EXPECT_TRUE(got->image_results.empty());
        }
    }
}

TEST(Pipeline, UnreachableLlmFallsBackOnEveryRequestWithOneErrorAndOneWarning) {
    const auto pipeline = pipeline_for(testkit::closed_url(CHAT_PATH));
    const std::vector<ChatMessage> messages = {message(MessageRole::User, "show the files in tests")};
    // Two rounds on one pipeline show that a failure is not remembered: the second request tries
    // the LLM again and logs its own error and warning.
    for (int request = 0; request < 2; ++request) {
        SCOPED_TRACE(request);
        LogCapture log;

        auto got = testkit::run(pipeline.process({messages, {}, std::nullopt, {}, {}}));

        ASSERT_TRUE(got.has_value()) << got.error().display();
        // This confidence and reasoning come from the keyword rules, as no LLM answer exists. From
        // here on the result is routed like any other, so a local command is still proposed.
        EXPECT_EQ(got->classification,
                  (types::IntentClassification{types::Intent::Shell, 0.8f, "Matched shell-related keywords",
                                               std::nullopt}));
        EXPECT_EQ(got->route, Route::LocalOnly);
        EXPECT_EQ(got->local_commands, (std::vector<types::LocalCommand>{{"ls", {"-la", "tests"}}}));

        const auto errors = log.at(log::Level::Error);
        const auto warnings = log.at(log::Level::Warn);
        // The counts are asserted before the vectors are indexed, and they also guarantee that
        // both searches below find a line.
        ASSERT_EQ(errors.size(), 1u);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(errors[0].target, "gatrix::llm");
        EXPECT_TRUE(errors[0].message.starts_with("LLM request error: ")) << errors[0].message;
        EXPECT_EQ(warnings[0].target, "gatrix::pipeline");
        EXPECT_TRUE(warnings[0].message.starts_with("LLM classification failed: HTTP request error: "))
            << warnings[0].message;
        EXPECT_TRUE(warnings[0].message.ends_with(", falling back to fast classifier"))
            << warnings[0].message;
        // Both iterators must come from this one vector, or comparing them would mean nothing. The
        // smaller one is the earlier line: the cause is logged before the decision to fall back.
        const auto lines = log.lines();
        const auto error_at =
            std::ranges::find_if(lines, [](auto& l) { return l.level == log::Level::Error; });
        const auto warn_at = std::ranges::find_if(lines, [](auto& l) { return l.level == log::Level::Warn; });
        EXPECT_LT(error_at, warn_at);
        EXPECT_TRUE(is_completion_line(pipeline_lines(log).back(), "SHELL", "local_only"));
    }
}

// The HTTP exchange succeeds and the content is what cannot be read, so a warning is expected but
// no error, unlike with an unreachable LLM.
TEST(Pipeline, AnswerThatDoesNotParseFallsBackWithOneWarning) {
    auto llm = llm_answering("I would say this is about debugging.");
    const auto pipeline = pipeline_for(llm.url(CHAT_PATH));
    LogCapture log;

    auto got = testkit::run(
        pipeline.process({{message(MessageRole::User, "why does it crash")}, {}, std::nullopt, {}, {}}));

    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->classification.intent, types::Intent::Debug);
    // 0.75 is the keyword rules' confidence for the user's "why does it crash"; the LLM's prose
    // gives no number.
    EXPECT_FLOAT_EQ(got->classification.confidence, 0.75f);
    EXPECT_TRUE(log.at(log::Level::Error).empty());
    const auto warnings = log.at(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].message.starts_with(
        "LLM classification failed: Intent classification error: Failed to parse intent classification: "))
        << warnings[0].message;
}

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Request 0 holds the slot from 0 to 1 s, request 1 waits and holds it from 1 to 2 s, and request
// 2 is turned away at the start. The time bounds below follow from this.
TEST(Pipeline, ClassificationCallsAreCappedAndABusyLlmFallsBackAtOnce) {
    // One call at a time, one more waiting: the third request would wait longer than the
    // time-out, so the keyword rules decide for it without delay.
    FakeServer llm(testkit::answer_all(std::nullopt));  // never answers: each call takes the whole time-out
    config::Config config;
    config.llm.endpoint = llm.url(CHAT_PATH);
    config.llm.timeout_secs = 1;
    config.llm.max_concurrent = 1;
    auto pipeline = Pipeline::create(std::move(config));
    ASSERT_TRUE(pipeline.has_value());
    const std::vector<ChatMessage> messages = {message(MessageRole::User, "show the files in tests")};
    LogCapture log;

    const auto start = Clock::now();
    Clock::duration took[3];
    std::size_t asked_when_third_ended = 0;
    int finished = 0;
    testkit::run([&]() -> asio::awaitable<void> {
        // The coroutines use this lambda's captures by reference, so the lambda must outlive them;
        // it lives in the outer coroutine's frame until all three are done. The index is a
        // parameter, so each coroutine has its own copy.
        auto one = [&](int i) -> asio::awaitable<void> {
            types::ProcessRequest request{
                messages, {}, std::nullopt, {}, {}};  // not braced inside co_await (g++ 12)
            auto got = co_await pipeline->process(std::move(request));
            EXPECT_TRUE(got.has_value());
            took[i] = Clock::now() - start;
            // The count is read at this moment because request 1 reaches the server later and
            // would blur the result.
            if (i == 2) asked_when_third_ended = llm.requests().size();
            ++finished;
        };
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < 3; ++i) asio::co_spawn(executor, one(i), asio::detached);
        // Detached coroutines cannot be awaited, so the outer one polls the counter. Returning
        // earlier would destroy the lambda they still use. Waiting on the timer suspends this
        // coroutine and lets the others go on.
        while (finished < 3) {
            asio::steady_timer tick(executor, std::chrono::milliseconds(10));
            co_await tick.async_wait(asio::use_awaitable);
        }
    }());

    EXPECT_LT(took[2], std::chrono::milliseconds(500));
    // At most one, not exactly one: the first call may not have arrived yet when the third request
    // ends.
    EXPECT_LE(asked_when_third_ended, 1u);
    // The lower bounds leave 100 ms of slack under the nominal 1 s and 2 s.
    EXPECT_GE(took[0], std::chrono::milliseconds(900));
    EXPECT_GE(took[1], std::chrono::milliseconds(1900));  // its call began when the first one ended
    EXPECT_EQ(llm.requests().size(), 2u);
    const auto warnings = log.at(log::Level::Warn);
    // All three requests fall back: two after their calls time out and one for want of a slot. The
    // last of these finishes first, so its warning is at index 0.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0].message,
              "LLM classification failed: Timeout error: the local LLM is busy: no classification slot "
              "within 1s, falling back to fast classifier");
}

// The server stays silent and the time-out is 5 s, so leaving after 200 ms is sure to interrupt
// the classification call.
TEST(Pipeline, AClientThatLeavesDuringClassificationIsNoFailure) {
    FakeServer llm(testkit::answer_all(std::nullopt));
    const auto pipeline = pipeline_for(llm.url(CHAT_PATH));
    LogCapture log;

    const bool abandoned = testkit::run(testkit::abandon_after(
        pipeline.process({CONVERSATION, {}, std::nullopt, {}, {}}), std::chrono::milliseconds(200)));
    EXPECT_TRUE(abandoned);

    EXPECT_TRUE(log.at(log::Level::Error).empty());
    // No warning also means that the keyword fallback was not taken: nobody is left to receive its
    // result.
    EXPECT_TRUE(log.at(log::Level::Warn).empty());
    const auto debug = log.at(log::Level::Debug);
    ASSERT_FALSE(debug.empty());
    EXPECT_TRUE(std::ranges::any_of(debug, [](const testkit::LogLine& line) {
        return line.target == "gatrix::server" && line.message == "LLM request abandoned: the client left";
    }));
}

}  // namespace
}  // namespace gatrix::pipeline
