// IntentClassifier::classify against a fake local LLM.

#include <gtest/gtest.h>

#include "intent/intent_classifier.hpp"
#include "intent/prompts.hpp"
#include "testkit/fake_server.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/messages.hpp"
#include "testkit/run.hpp"
#include "types/json.hpp"
#include "types/json_escape.hpp"

namespace gatrix::intent {
namespace {

using testkit::CHAT_PATH;
using testkit::FakeServer;
using testkit::message;
using types::ChatMessage;
using types::ContentPart;
using types::Intent;
using types::MessageRole;

// A complete chat completion whose first choice says `answer`.
std::string completion(std::string_view answer) {
    // Wraps the answer in a whole HTTP response, so a test needs to write only the text the model
    // would say.
    return testkit::response(200, testkit::JSON, testkit::completion_body(answer), "OK");
}

IntentClassifier classifier_for(const std::string& endpoint) {
    config::LlmConfig llm;
    llm.endpoint = endpoint;
    // Bounds the wait, so a server that does not answer fails the test rather than holding it up.
    llm.timeout_secs = 5;
    auto client = llm::LlmClient::create(llm);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(client.has_value());
    return IntentClassifier(std::move(*client), config::RoutingConfig{});
}

// Follows one classification both ways: what goes out to the model, and how its answer is read
// back.
TEST(IntentClassifierClassify, SendsThePromptWithTheLastUserTextAndReadsTheAnswer) {
    // The answer sits in a Markdown code fence, so the test also shows that the fence is taken off
    // before the JSON is parsed.
    FakeServer server(
        testkit::answer_all(completion("```json\n{\"intent\": \"VISION\", \"confidence\": 0.85, "
                                       "\"reasoning\": \"an image\", \"sub_intent\": \"diagram\"}\n```")));
    const auto classifier = classifier_for(server.url(CHAT_PATH));
    // The wanted text is neither in the first message nor in the last: an older question comes
    // before it and an assistant's reply after it. Its own text is split in two around an image.
    const std::vector<ChatMessage> messages = {
        message(MessageRole::User, "an earlier question"),
        message(MessageRole::User, std::vector{ContentPart::make_text("What is in"),
                                               ContentPart::make_image({"http://x/a.png", std::nullopt}),
                                               ContentPart::make_text("this picture?")}),
        message(MessageRole::Assistant, "a reply"),
    };

    auto got = testkit::run(classifier.classify(messages));

    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, (types::IntentClassification{Intent::Vision, 0.85f, "an image", "diagram"}));
    const auto requests = server.requests();
    // Exactly one request, so the answer was accepted without asking again.
    ASSERT_EQ(requests.size(), 1u);
    auto sent = types::decode_request(requests[0].body);
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
    ASSERT_EQ(sent->messages.size(), 2u);
    EXPECT_EQ(sent->messages[0].role, MessageRole::System);
    EXPECT_EQ(sent->messages[0].content, types::MessageContent(std::string(JSON_ONLY_SYSTEM_PROMPT)));
    EXPECT_EQ(sent->messages[1].role, MessageRole::User);
    // The two text parts are joined by a line break and the image is left out. Neither the earlier
    // question nor the reply appears.
    EXPECT_EQ(sent->messages[1].content,
              types::MessageContent(std::string(CLASSIFICATION_PROMPT) +
                                    "\n\nUser request:\nWhat is in\nthis picture?"));
    EXPECT_FALSE(sent->tools.has_value());
}

TEST(IntentClassifierClassify, AHugePasteIsCutToTheModelsContext) {
    FakeServer server(testkit::answer_all(completion(R"({"intent": "DEBUG", "confidence": 0.9})")));
    config::LlmConfig llm;
    llm.endpoint = server.url(CHAT_PATH);
    // Small on purpose: the paste is far larger than what this context allows.
    llm.max_context = 2048;
    auto client = llm::LlmClient::create(llm);
    ASSERT_TRUE(client.has_value());
    const IntentClassifier classifier(std::move(*client), config::RoutingConfig{});
    // Two recognisable lines with 1,900,000 filler characters between them, so the checks can tell
    // which part of the text was cut.
    const std::string paste = "Why does this fail?\n" + std::string(1'900'000, 'x') + "\nSegmentation fault";

    auto got = testkit::run(classifier.classify({message(MessageRole::User, paste)}));

    ASSERT_TRUE(got.has_value()) << got.error().display();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto sent = types::decode_request(requests[0].body);
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
    const std::string text = sent->messages.at(1).content.text_content();
    const std::string prefix =
        std::string(CLASSIFICATION_PROMPT) + "\n\nUser request:\nWhy does this fail?\n";
    // The beginning and the end both survive, so the cut falls in the filler between them.
    EXPECT_TRUE(text.starts_with(prefix));
    EXPECT_TRUE(text.ends_with("\nSegmentation fault"));
    // Both prompts together may take three bytes for each unit of the context, here 2048 * 3 =
    // 6144.
    EXPECT_LE(text.size() + JSON_ONLY_SYSTEM_PROMPT.size(), 2048u * 3);
}

// The client's JSON of the user's text goes into the prompt as it came when that says the same;
// otherwise the text is escaped anew. Either way the local model is asked the same thing, in the
// same bytes wherever the client's JSON is what escaping the text gives.
TEST(IntentClassifierClassify, TheClientsJsonOfTheTextAsksTheSame) {
    // Builds the JSON with the project's own escaping, as the form a client's JSON is compared
    // with.
    const auto json_of = [](std::string_view text) {
        std::string json;
        types::append_json_string(json, text);
        return json;
    };
    // 20 + 10,000 = 10,020 bytes, which is over the 6144 that the test above allows for a context
    // of 2048.
    const std::string long_text = "Why does this fail?\n" + std::string(10'000, 'x');
    struct Case {
        std::string_view name;
        types::MessageContent content;
        std::string json;
        // Whether the two request bodies must match byte for byte. False demands no difference; it
        // only leaves the bytes unchecked.
        bool same_bytes;
        std::uint64_t max_context = 8192;
    };
    // Mixes what an escaper has to treat with care: quotes, a backslash, a tab, a line break, a
    // two-byte UTF-8 character and the DEL byte, which JSON lets stand unescaped.
    const std::string tricky = "a \"quoted\" \\ path,\ttabs, caf\xc3\xa9 and\nlines\x7f";
    const Case cases[] = {
        {"escaped as Gatrix escapes", tricky, json_of(tricky), true},
        {"other short escapes", std::string("a/b \"c\""), R"("a\/b \"c\"")", false},
        {"a \\u escape", std::string("caf\xc3\xa9"), R"("caf\u00e9")", true},
        {"longer than the model takes", long_text, json_of(long_text), true, 2048},
        {"text in parts", std::vector{ContentPart::make_text("one"), ContentPart::make_text("two")},
         R"("one\ntwo")", true},
        {"not a string", std::string("hello"), "null", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so the count of requests below starts from zero.
        FakeServer server(testkit::answer_all(completion(R"({"intent": "DEBUG", "confidence": 0.9})")));
        config::LlmConfig llm;
        llm.endpoint = server.url(CHAT_PATH);
        llm.max_context = c.max_context;
        auto client = llm::LlmClient::create(llm);
        ASSERT_TRUE(client.has_value());
        const IntentClassifier classifier(std::move(*client), config::RoutingConfig{});
        const std::vector<ChatMessage> messages = {types::make_message(MessageRole::User, c.content)};

        // The order fixes the indexes below: request 0 is made without the client's JSON and
        // request 1 with it.
        auto escaped_anew = testkit::run(classifier.classify(messages));
        auto as_it_came = testkit::run(classifier.classify(messages, c.json));

        ASSERT_TRUE(escaped_anew.has_value()) << escaped_anew.error().display();
        ASSERT_TRUE(as_it_came.has_value()) << as_it_came.error().display();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        if (c.same_bytes) {
            EXPECT_EQ(requests[1].body, requests[0].body);
        }
        // The decoded requests must agree in every case, including the one whose bytes are not
        // compared.
        auto first = types::decode_request(requests[0].body);
        auto second = types::decode_request(requests[1].body);
        ASSERT_TRUE(first.has_value() && second.has_value());
        EXPECT_EQ(second->messages, first->messages);
        EXPECT_EQ(second->model, first->model);
        EXPECT_EQ(second->temperature, first->temperature);
        EXPECT_EQ(second->top_p, first->top_p);
        EXPECT_EQ(second->stream, first->stream);
    }
}

TEST(IntentClassifierClassify, WithoutUsableUserTextAnswersAtOnceWithoutAsking) {
    // The server would say SHELL if it were asked, so a request made by mistake would change the
    // result as well as the count.
    FakeServer server(testkit::answer_all(completion(R"({"intent": "SHELL", "confidence": 1})")));
    const auto classifier = classifier_for(server.url(CHAT_PATH));
    struct Case {
        std::string_view name;
        std::vector<ChatMessage> messages;
    };
    // In the last two cases an earlier user message does have text. It must not stand in for the
    // empty last one, or an old question would be classified.
    const Case cases[] = {
        {"no messages", {}},
        {"system and assistant only",
         {message(MessageRole::System, "be brief"), message(MessageRole::Assistant, "list the files")}},
        {"last user message empty",
         {message(MessageRole::User, "list the files"), message(MessageRole::User, "")}},
        {"last user message with no parts",
         {message(MessageRole::User, "list the files"),
          message(MessageRole::User, std::vector<ContentPart>{})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = testkit::run(classifier.classify(c.messages));
        ASSERT_TRUE(got.has_value());
        // A missing question is no error: the call succeeds with Unknown and a confidence of 0.
        EXPECT_EQ(*got, (types::IntentClassification{Intent::Unknown, 0.0f, "No user message found",
                                                     std::nullopt}));
    }
    // Checked once after the loop, which covers all the cases since they share the server.
    EXPECT_TRUE(server.requests().empty());
}

TEST(IntentClassifierClassify, AnAnswerWithoutChoicesIsAnEmptyTextThatFailsToParse) {
    // The HTTP exchange itself succeeds and the body is a well-formed completion, so the failure
    // can come only from reading the answer.
    FakeServer server(testkit::answer_all(testkit::response(
        200, testkit::JSON,
        R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1}})")));
    const auto classifier = classifier_for(server.url(CHAT_PATH));
    auto got = testkit::run(classifier.classify({message(MessageRole::User, "hello")}));
    ASSERT_FALSE(got.has_value());
    // The kind is Intent and not Http, which tells a useless answer from a failed call.
    EXPECT_EQ(got.error().kind(), ErrorKind::Intent);
}

TEST(IntentClassifierClassify, PassesTheClientErrorOn) {
    const auto classifier = classifier_for(testkit::closed_url(CHAT_PATH));
    auto got = testkit::run(classifier.classify({message(MessageRole::User, "hello")}));
    ASSERT_FALSE(got.has_value());
    // The client's own kind comes through unchanged instead of being turned into an Intent error.
    EXPECT_EQ(got.error().kind(), ErrorKind::Http);
}

}  // namespace
}  // namespace gatrix::intent
