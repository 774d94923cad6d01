// LlmClient against a fake local LLM on the loopback interface, one test per outcome.

#include "llm/llm_client.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "testkit/fake_server.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/messages.hpp"
#include "testkit/run.hpp"

namespace gatrix::llm {
namespace {

using testkit::CHAT_PATH;
using testkit::FakeServer;
using testkit::LogCapture;
using testkit::user;
using types::ChatMessage;
using types::MessageRole;

// A complete answer with small, distinct values that the tests can recognise after decoding. The
// test of the size limit replaces the first "hi", quotes included, so that text must stay in the
// content and must not appear earlier.
constexpr std::string_view COMPLETION =
    R"({"id":"c1","object":"chat.completion","created":7,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";

// Only the endpoint and the timeout are set; the other settings keep their defaults, and the
// request tests rely on that for the model name. Creation is expected to succeed for a malformed
// endpoint too, because that error is to surface in the call.
LlmClient client_for(std::string endpoint, std::uint64_t timeout_secs = 5) {
    config::LlmConfig config;
    config.endpoint = std::move(endpoint);
    config.timeout_secs = timeout_secs;
    auto client = LlmClient::create(config);
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

// Blocks until the coroutine has finished, so the client and the system prompt only need to live
// as long as this call. That is why tests may pass a temporary client_for(...) directly.
std::expected<types::ChatCompletionResponse, Error> call(const LlmClient& client,
                                                         std::optional<std::string_view> system_prompt,
                                                         std::optional<std::vector<types::Tool>> tools = {}) {
    return testkit::run(client.chat_completion({user("hello")}, system_prompt, std::move(tools)));
}

// Comparing the whole body as text pins the order of the members and the way numbers are written,
// such as 0.1 for the temperature, which a comparison of parsed JSON would miss. It also shows
// that unset options are left out and not sent as null.
TEST(LlmClient, SendsTheExactBodyAndReturnsTheDecodedAnswer) {
    FakeServer server(testkit::answer_all(testkit::response(200, testkit::JSON, COMPLETION)));
    const auto client = client_for(server.url(CHAT_PATH));
    // Started after the client exists, so only lines from the call itself are captured; a
    // successful call logs nothing.
    LogCapture log;

    auto got = call(client, "be JSON");

    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->id, "c1");
    EXPECT_EQ(got->created, 7u);
    ASSERT_EQ(got->choices.size(), 1u);
    EXPECT_EQ(got->choices[0].message.content.text_content(), "hi");
    EXPECT_EQ(got->usage.total_tokens, 4u);
    EXPECT_TRUE(log.lines().empty());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body,
              R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"system","content":"be JSON"},)"
              R"({"role":"user","content":"hello"}],"temperature":0.1,"top_p":0.9,"stream":false})");
    std::string head = requests[0].head;
    // Checked before the head is lower-cased, because the method and the path are case-sensitive.
    // Header names are not, so the header checks below run on the lower-cased copy.
    EXPECT_TRUE(head.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << head;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(head.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("authorization"), std::string::npos) << head;
}

TEST(LlmClient, SendsMessagesAsGivenWithoutSystemPromptAndToolsAfterStream) {
    FakeServer server(testkit::answer_all(testkit::response(200, testkit::JSON, COMPLETION)));
    const auto client = client_for(server.url(CHAT_PATH));
    types::Tool tool{"function",
                     types::ToolFunction{"ls", "lists", types::JsonValue{types::JsonValue::Object{}}}};

    auto got = call(client, std::nullopt, std::vector{tool});

    ASSERT_TRUE(got.has_value()) << got.error().display();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& body = requests[0].body;
    // The prefix runs up to the end of the messages array, so it also proves that no system
    // message was added and that nothing follows the user message.
    EXPECT_TRUE(body.starts_with(
        R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"hello"}],)"))
        << body;
    EXPECT_NE(body.find(R"("stream":false,"tools":[{"type":"function")"), std::string::npos) << body;
    // Options that were not set must be missing altogether. "stop" is searched with its quotes so
    // that it only matches as a whole JSON string.
    for (std::string_view absent : {"max_tokens", "tool_choice", "\"stop\""}) {
        EXPECT_EQ(body.find(absent), std::string::npos) << absent;
    }
}

// An answer without choices decodes like any other, so callers must check for an empty list before
// they read the first choice.
TEST(LlmClient, EmptyChoicesAreASuccess) {
    FakeServer server(testkit::answer_all(testkit::response(
        200, testkit::JSON,
        R"({"id":"c","object":"o","created":1,"model":"m","choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})")));
    auto got = call(client_for(server.url(CHAT_PATH)), std::nullopt);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_TRUE(got->choices.empty());
}

// Status and reason go into the returned error and into one error line, but in different forms:
// the error joins status and body with ": ", the log line with " - ".
TEST(LlmClient, StatusOutsideSuccessLogsAndFailsWithStatusAndBodyText) {
    // peer_reason and body are what the server sends; status_text and body_text are what the
    // client must show for them.
    struct Case {
        unsigned status;
        std::string_view peer_reason;
        std::string_view content_type;
        std::string body;
        std::string_view status_text;
        std::string_view body_text;
    };
    // A 302 counts as a failure like the 4xx and 5xx codes, and its empty body leaves the message
    // ending in the bare separator. In the last row the single byte E9 of ISO-8859-1 has to arrive
    // as the two-byte UTF-8 form of the same letter.
    const Case cases[] = {
        {404, "Not Found", "text/plain", "not found", "404 Not Found", "not found"},
        // The standard reason phrase is shown, not the peer's.
        {500, "Oops", "text/plain", "boom", "500 Internal Server Error", "boom"},
        {302, "Found", "text/plain", "", "302 Found", ""},
        // The body text is decoded by the named character set.
        {503, "Service Unavailable", "text/plain; charset=iso-8859-1", "caf\xE9", "503 Service Unavailable",
         "caf\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        FakeServer server(testkit::answer_all(
            testkit::response(c.status, testkit::content_type(c.content_type), c.body, c.peer_reason)));
        const auto client = client_for(server.url(CHAT_PATH));
        LogCapture log;

        auto got = call(client, std::nullopt);

        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), ErrorKind::Llm);
        EXPECT_EQ(got.error().display(), fmt::format("LLM inference error: Request failed with status {}: {}",
                                                     c.status_text, c.body_text));
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::Error);
        EXPECT_EQ(lines[0].target, "gatrix::llm");
        EXPECT_EQ(lines[0].message, fmt::format("LLM request failed: {} - {}", c.status_text, c.body_text));
    }
}

// A body that cannot be decoded is reported only through the returned error. Unlike a failed
// status it leaves no log line, so a caller that wants a trace of it has to log the error itself.
TEST(LlmClient, UndecodableSuccessBodyFailsSilently) {
    // The third body has its usage but lacks "created", which is required as well. The empty body
    // shows that a 200 without content is not taken for an empty answer.
    const std::string bodies[] = {
        "not json",
        // `usage` is required.
        R"({"id":"c","object":"o","created":1,"model":"m","choices":[]})",
        R"({"id":"c","object":"o","model":"m","choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})",
        "",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        FakeServer server(testkit::answer_all(testkit::response(200, testkit::JSON, body)));
        const auto client = client_for(server.url(CHAT_PATH));
        LogCapture log;

        auto got = call(client, std::nullopt);

        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), ErrorKind::Llm);
        // Only the fixed start is compared, since the rest describes the particular decoding
        // problem and differs from body to body.
        EXPECT_TRUE(got.error().display().starts_with("LLM inference error: Failed to parse LLM response: "))
            << got.error().display();
        EXPECT_TRUE(log.lines().empty());
    }
}

// Without a response head there is no status to report, so the kind is Http and not Llm, and the
// underlying client error stays reachable through http_error().
TEST(LlmClient, FailureBeforeAHeadLogsTheClientError) {
    // Nothing listens on the first address, the second cannot be parsed, and port 0 is no port a
    // server can be reached on. All three must fail in the same way, with one log line.
    const std::string endpoints[] = {testkit::closed_url(CHAT_PATH), "not a url", "http://127.0.0.1:0/"};
    for (const auto& endpoint : endpoints) {
        SCOPED_TRACE(endpoint);
        const auto client = client_for(endpoint);
        LogCapture log;

        auto got = call(client, std::nullopt);

        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), ErrorKind::Http);
        // Has to be an ASSERT, because the pointer is dereferenced below for the expected log
        // line.
        ASSERT_NE(got.error().http_error(), nullptr);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::Error);
        EXPECT_EQ(lines[0].target, "gatrix::llm");
        // The expected text is taken from the error itself, since its wording depends on the
        // cause; the test only requires that log and error agree.
        EXPECT_EQ(lines[0].message, "LLM request error: " + got.error().http_error()->message);
    }
}

// With std::nullopt as its answer the server reads the request and stays silent, so nothing but
// the client's own timeout can end the call.
TEST(LlmClient, AServerThatNeverAnswersTimesOutAfterTimeoutSecs) {
    FakeServer server(testkit::answer_all(std::nullopt));
    const auto client = client_for(server.url(CHAT_PATH), 1);
    LogCapture log;

    // The steady clock is not moved by changes to the system time, which could otherwise distort
    // the measured span.
    const auto start = std::chrono::steady_clock::now();
    auto got = call(client, std::nullopt);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(got.error().display(), "Timeout error: LLM request timed out after 1s");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Error);
    EXPECT_EQ(lines[0].message, "LLM request timeout after 1s");
    // The bound holds from both sides: not before the second is up, and not long after it.
    EXPECT_GE(elapsed, std::chrono::milliseconds(950));
    // The upper bound is generous so that a busy machine does not fail the test, yet still tight
    // enough to show that the configured second was used. The single request checked next shows
    // that a timeout is not followed by a retry.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_EQ(server.requests().size(), 1u);
}

// The limit applies to successful and failed answers alike, but the status still decides which
// error comes out: a parse failure for 200, a status failure for 500.
TEST(LlmClient, AnswerPastOneMebibyteFailsAsAnUndecodableOne) {
    // A well-formed completion, only too long: without the cap it would decode.
    const std::string content(1024 * 1024, 'x');
    // The four characters of "hi" with its quotes give way to 1,048,576 letters in quotes. The
    // content alone fills the mebibyte, so the JSON around it pushes the body past the limit.
    const std::string long_completion =
        std::string(COMPLETION)
            .replace(std::string_view(COMPLETION).find("\"hi\""), 4, "\"" + content + "\"");
    {
        FakeServer server(testkit::answer_all(testkit::response(200, testkit::JSON, long_completion)));
        LogCapture log;
        auto got = call(client_for(server.url(CHAT_PATH)), std::nullopt);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), ErrorKind::Llm);
        EXPECT_TRUE(got.error().display().starts_with("LLM inference error: Failed to parse LLM response: "))
            << got.error().display().substr(0, 300);
        EXPECT_TRUE(log.lines().empty());
    }
    {
        // A failed status with a huge body: the body text is left out, as for an unreadable one.
        FakeServer server(testkit::answer_all(
            testkit::response(500, testkit::content_type("text/plain"), content + "!", "Oops")));
        LogCapture log;
        auto got = call(client_for(server.url(CHAT_PATH)), std::nullopt);
        ASSERT_FALSE(got.has_value());
        // The body is 1,048,577 bytes, one more than a mebibyte. It is dropped whole and not cut
        // short, so both the error and the log line end right after their separator.
        EXPECT_EQ(got.error().display(),
                  "LLM inference error: Request failed with status 500 Internal Server Error: ");
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].message, "LLM request failed: 500 Internal Server Error - ");
    }
}

// The body comes from the peer and may hold line breaks or terminal control codes. Written raw,
// the text after the break would look like a log entry of its own.
TEST(LlmClient, BodyTextInTheLogLineIsEscaped) {
    FakeServer server(testkit::answer_all(
        testkit::response(500, testkit::content_type("text/plain"),
                          "boom\n2025-01-01T00:00:00Z ERROR gatrix::server: forged \x1b[31m", "Oops")));
    LogCapture log;
    auto got = call(client_for(server.url(CHAT_PATH)), std::nullopt);
    ASSERT_FALSE(got.has_value());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message,
              "LLM request failed: 500 Internal Server Error - "
              "boom\\n2025-01-01T00:00:00Z ERROR gatrix::server: forged \\u001b[31m");
}

// When the caller gives up, the coroutine is cancelled from outside. That says nothing about the
// LLM, so it must not be logged as an error the way a timeout is.
TEST(LlmClient, ACallAbandonedByItsCallerIsNoLlmError) {
    FakeServer server(testkit::answer_all(std::nullopt));
    const auto client = client_for(server.url(CHAT_PATH));
    LogCapture log;

    // The request races a short timer, as a request races its client's departure.
    const auto start = std::chrono::steady_clock::now();
    // True means the timer fired while the call was still running. The server never answers and
    // the client's own timeout is 5 seconds, so the 200 ms timer has to come first.
    const bool abandoned = testkit::run(testkit::abandon_after(
        client.chat_completion({user("hello")}, std::nullopt, std::nullopt), std::chrono::milliseconds(200)));
    EXPECT_TRUE(abandoned);
    // Three seconds lies below the client's 5-second timeout, so finishing earlier proves that the
    // cancellation ended the call and not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    EXPECT_TRUE(log.at(log::Level::Error).empty());
    // The departure is still recorded, once and at debug level, under the target gatrix::server
    // and not the gatrix::llm used for failed requests.
    const auto debug = log.at(log::Level::Debug);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].target, "gatrix::server");
    EXPECT_EQ(debug[0].message, "LLM request abandoned: the client left");
}

}  // namespace
}  // namespace gatrix::llm
