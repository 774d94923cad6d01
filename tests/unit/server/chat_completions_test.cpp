#include "server/chat_completions.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "server/router.hpp"
#include "server_test_support.hpp"

namespace gatrix::server {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A response with its streamed body read to the end (or to the error that aborted it), all on
// the io_context that made the upstream request.
struct Drained {
    unsigned status = 0;
    http::Headers headers;
    std::string body;
    // Set whenever the response carried a stream, even one that yields no pieces, so it tells a
    // relayed answer from one read whole.
    bool streamed = false;
    // The pieces as the relay delivered them; body holds the same bytes joined together.
    std::vector<std::string> pieces;
    // Stays empty when the stream reached its regular end.
    std::optional<std::string> abort_error;
};

// The state is taken by value so that the coroutine's frame shares ownership of it across every
// suspension.
boost::asio::awaitable<Drained> route_and_drain(std::shared_ptr<const AppState> state,
                                                http::Request request) {
    http::Response response = co_await route(state, std::move(request));
    Drained out;
    out.status = response.status;
    out.headers = std::move(response.headers);
    out.body = std::move(response.body);
    if (response.stream) {
        out.streamed = true;
        for (;;) {
            // Three outcomes are possible: an error when the body broke off, an empty optional at
            // its regular end, or the next piece. The error has to be checked first, since only a
            // successful result can be looked into.
            auto piece = co_await response.stream->next();
            if (!piece) {
                out.abort_error = piece.error();
                break;
            }
            if (!*piece) break;
            out.pieces.push_back(**piece);
            out.body += **piece;
        }
    }
    co_return out;
}

// Sends one JSON POST and returns after the whole body has been read. The extra headers follow the
// content type and may repeat names.
Drained post_chat(const std::shared_ptr<const AppState>& state, std::string body, http::Headers extra = {}) {
    http::Headers headers = {{"Content-Type", "application/json"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return run(route_and_drain(
        state, make_request("POST", "/v1/chat/completions", std::move(headers), std::move(body))));
}

bool head_has(const ReceivedRequest& request, std::string_view line) {
    return request.head.find(fmt::format("\r\n{}\r\n", line)) != std::string::npos;
}

TEST(ChatCompletions, ForwardsThePipelinesMessagesWithOnlyTheClientsAuthorization) {
    FakeServer upstream(upstream_answering([](const ReceivedRequest&) {
        return Script{{upstream_response(200, R"({"id":"up"} )", "X-Request-Id: req-7\r\n", "text/plain")}};
    }));
    auto state = make_state(test_config(upstream.url("/v1")));
    LogCapture logs(testkit::only("gatrix::server"));

    // "design" is an architecture keyword: forwarded, the long user text cut down by the pipeline.
    std::string pasted = "design it";
    for (int i = 2; i <= 25; ++i) pasted += "\\nthe same line, again and again";
    auto answer = post_chat(state,
                            R"({"model":"gpt-x","n":3,"messages":[{"role":"system","content":"be brief"},)"
                            R"({"role":"user","content":")" +
                                pasted + R"("}],"temperature":1,"stream":false,"user":"u1"})",
                            {{"Authorization", "Bearer sk-test"}, {"X-Secret", "no"}, {"Cookie", "c=1"}});

    EXPECT_EQ(answer.status, 200u);
    EXPECT_FALSE(answer.streamed);  // small and of known length: read whole
    EXPECT_EQ(answer.body, R"({"id":"up"} )");
    EXPECT_EQ(header_count(answer.headers, "content-type"), 1u);
    EXPECT_EQ(header_value(answer.headers, "content-type"), "application/json");
    EXPECT_EQ(header_value(answer.headers, "x-gatrix-request-id"), "req-7");
    EXPECT_EQ(header_count(answer.headers, "x-request-id"), 0u);
    EXPECT_EQ(header_value(answer.headers, "access-control-allow-origin"), "*");

    // The client's bytes, with only the shortened message's content replaced.
    const auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].head.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << seen[0].head;
    const std::string shortened =
        "design it\\nthe same line, again and again\\n[Gatrix: 23 more copies of the line above left out]";
    EXPECT_EQ(seen[0].body, R"({"model":"gpt-x","n":3,"messages":[{"role":"system","content":"be brief"},)"
                            R"({"role":"user","content":")" +
                                shortened + R"("}],"temperature":1,"stream":false,"user":"u1"})");
    EXPECT_TRUE(head_has(seen[0], "accept-encoding: identity")) << seen[0].head;
    EXPECT_TRUE(head_has(seen[0], "authorization: Bearer sk-test") ||
                head_has(seen[0], "Authorization: Bearer sk-test"))
        << seen[0].head;
    EXPECT_EQ(seen[0].head.find("X-Secret"), std::string::npos);
    EXPECT_EQ(seen[0].head.find("Cookie"), std::string::npos);

    EXPECT_TRUE(logs.has(log::Level::Info, "Chat completion request: model=gpt-x, messages=2, stream=false"));
    EXPECT_TRUE(logs.has(log::Level::Info, "Intent: ARCHITECTURE, Route: remote_only, Local: false"));
    EXPECT_EQ(state->requests_processed.load(), 1u);
}

TEST(ChatCompletions, UpstreamStatusAndBodyPassThroughVerbatim) {
    const std::string error_body = R"({"error":{"message":"bad key","type":"invalid_request_error"}})";
    FakeServer upstream(upstream_answering([&](const ReceivedRequest&) {
        return Script{{upstream_response(401, error_body, "x-request-id: r-401\r\n")}};
    }));
    // A base that ends in a slash keeps it: the upstream sees two slashes in a row.
    auto state = make_state(test_config(upstream.url("/v1") + "/"));

    auto answer = post_chat(state, R"({"model":"m","messages":[{"role":"user","content":"explain this"}]})");

    EXPECT_EQ(answer.status, 401u);
    EXPECT_EQ(answer.body, error_body);
    EXPECT_EQ(header_value(answer.headers, "content-type"), "application/json");
    EXPECT_EQ(header_value(answer.headers, "x-gatrix-request-id"), "r-401");
    const auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].head.starts_with("POST /v1//chat/completions HTTP/1.1\r\n")) << seen[0].head;
    // Without a client authorization nothing but the request's own headers travels.
    std::string lower = seen[0].head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("authorization"), std::string::npos);
    EXPECT_NE(lower.find("\r\ncontent-type: application/json\r\n"), std::string::npos);
}

TEST(ChatCompletions, EmptyAuthorizationIsForwardedAndNonAsciiIsDropped) {
    FakeServer upstream(
        upstream_answering([](const ReceivedRequest&) { return Script{{upstream_response(200, "{}")}}; }));
    auto state = make_state(test_config(upstream.url("/v1")));
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":"explain"}]})";

    post_chat(state, body, {{"authorization", ""}});
    post_chat(state, body, {{"authorization", "Bearer \xc3\xa9"}});

    const auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 2u);
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    EXPECT_NE(lower(seen[0].head).find("\r\nauthorization:"), std::string::npos) << seen[0].head;
    EXPECT_EQ(lower(seen[1].head).find("authorization"), std::string::npos) << seen[1].head;
}

TEST(ChatCompletions, LocalRouteAnswersWithTheConfiguredModelAndTheCurrentTime) {
    FakeServer upstream(
        upstream_answering([](const ReceivedRequest&) { return Script{{upstream_response(500, "{}")}}; }));
    auto config = test_config(upstream.url("/v1"));
    config.llm.model = "local-model";
    auto state = make_state(std::move(config));
    LogCapture logs(testkit::only("gatrix::server"));

    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto answer =
        post_chat(state, R"({"model":"gpt-4","messages":[{"role":"user","content":"list the files"}]})");
    const auto after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();

    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(header_value(answer.headers, "content-type"), "application/json");
    const std::string prefix =
        R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task handled locally by GATRIX.",)"
        R"("role":"assistant"}}],"created":)";
    const std::string suffix = R"(,"id":"gatrix-local","model":"local-model","object":"chat.completion",)"
                               R"("usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})";
    ASSERT_TRUE(answer.body.starts_with(prefix)) << answer.body;
    ASSERT_TRUE(answer.body.ends_with(suffix)) << answer.body;
    const long long created =
        std::stoll(answer.body.substr(prefix.size(), answer.body.size() - prefix.size() - suffix.size()));
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    EXPECT_TRUE(upstream.requests().empty());
    EXPECT_TRUE(logs.has(log::Level::Info, "Intent: SHELL, Route: local_only, Local: true"));
}

TEST(ChatCompletions, UpstreamFailuresBecome502JsonErrors) {
    FakeServer cut_short(upstream_answering([](const ReceivedRequest&) {
        return Script{
            {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"partial\""}};
    }));
    struct Case {
        std::string_view name;
        std::string upstream_url;
        std::string message_prefix;
    };
    const Case cases[] = {
        {"nothing listening", closed_base_url(), "Upstream error: Failed to call upstream: "},
        {"not a URL", "not a url", "Upstream error: Failed to call upstream: "},
        {"body cut short", cut_short.url("/v1"), "Upstream error: Failed to read upstream response: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = make_state(test_config(c.upstream_url));
        LogCapture logs(testkit::only("gatrix::server"));
        auto answer = post_chat(state, R"({"model":"m","messages":[{"role":"user","content":"explain"}]})");
        // One WARN per failed request, naming the cause.
        std::size_t warnings = 0;
        for (const auto& line : logs.at(log::Level::Warn))
            warnings +=
                line.message.starts_with("Upstream request failed, answered 502: " + c.message_prefix);
        EXPECT_EQ(warnings, 1u);
        EXPECT_EQ(answer.status, 502u);
        EXPECT_EQ(header_value(answer.headers, "content-type"), "application/json");
        const std::string start = R"({"error":{"code":"UPSTREAM_ERROR","message":")" + c.message_prefix;
        EXPECT_TRUE(answer.body.starts_with(start)) << answer.body;
        EXPECT_TRUE(answer.body.ends_with("\"}}")) << answer.body;
        EXPECT_EQ(state->requests_processed.load(), 1u);
    }
}

// A large answer, or one of unknown length, is never held whole: it is relayed as it comes, and
// one that breaks off aborts the response.
TEST(ChatCompletions, LargeAnswersAreRelayedPieceByPiece) {
    const std::string big(100 * 1024, 'x');
    FakeServer upstream(upstream_answering([&](const ReceivedRequest& request) {
        if (request.body.find("cut") != std::string::npos)
            return Script{{upstream_stream_head(200) + testkit::chunk(R"({"partial")")}};
        return Script{{upstream_response(200, big)}};
    }));
    auto state = make_state(test_config(upstream.url("/v1")));
    auto whole = post_chat(state, R"({"model":"m","messages":[{"role":"user","content":"explain"}]})");
    EXPECT_EQ(whole.status, 200u);
    EXPECT_TRUE(whole.streamed);
    EXPECT_EQ(whole.body, big);
    EXPECT_FALSE(whole.abort_error.has_value());

    LogCapture logs(testkit::only("gatrix::server"));
    auto cut = post_chat(state, R"({"model":"m","messages":[{"role":"user","content":"explain cut"}]})");
    EXPECT_EQ(cut.status, 200u);
    EXPECT_EQ(cut.body, R"({"partial")");
    EXPECT_TRUE(cut.abort_error.has_value());
    EXPECT_TRUE(logs.has_prefix("Upstream answer broken after 10 bytes: "));
}

// Requests as clients of the protocol send them: accepted, and arriving upstream byte for byte
// when nothing in them is shortened.
TEST(ChatCompletions, ProtocolRequestsReachTheUpstreamByteForByte) {
    FakeServer upstream(upstream_answering([](const ReceivedRequest& request) {
        const bool stream = request.body.find(R"("stream":true)") != std::string::npos;
        if (stream)
            return Script{{upstream_stream_head(200) + testkit::chunk("data: [DONE]\n\n") + "0\r\n\r\n"}};
        return Script{{upstream_response(200, R"({"id":"x"})")}};
    }));
    auto state = make_state(test_config(upstream.url("/v1")));
    const std::string ask = R"({"role":"user","content":"design a cache"})";
    const std::string calls =
        R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{}"}},)"
        R"({"id":"c2","type":"function","function":{"name":"cat","arguments":"{\"p\":1}"}}]})";
    const std::string results =
        R"({"role":"tool","tool_call_id":"c1","content":"a"},{"role":"tool","tool_call_id":"c2","content":"b"})";
    const struct {
        std::string_view name;
        std::string body;
    } rows[] = {
        {"tool loop, parallel calls",
         R"({"model":"m","messages":[)" + ask + "," + calls + "," + results +
             R"(],"tools":[{"type":"function","function":{"name":"ls","parameters":{"type":"object","properties":{"z":{},"a":{}}},"strict":true}}],"parallel_tool_calls":true})"},
        {"tool loop, streamed",
         R"({"model":"m","stream":true,"messages":[)" + ask + "," + calls + "," + results + "]}"},
        {"assistant without content",
         R"({"model":"m","messages":[)" + ask + R"(,{"role":"assistant","tool_calls":[]}]})"},
        {"developer and function roles",
         R"({"model":"m","messages":[{"role":"developer","content":"terse"},)" + ask +
             R"(,{"role":"function","name":"f","content":"1"}]})"},
        {"structured output",
         R"({"model":"m","messages":[)" + ask +
             R"(],"response_format":{"type":"json_schema","json_schema":{"name":"s","strict":true,"schema":{"type":"object","properties":{"b":{"type":"string"},"a":{"type":"number"}},"required":["b","a"]}}}})"},
        {"stream options", R"({"model":"m","messages":[)" + ask +
                               R"(],"stream":true,"stream_options":{"include_usage":true}})"},
        {"audio and file parts",
         R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"design a cache"},)"
         R"({"type":"input_audio","input_audio":{"data":"UklGRg==","format":"wav"}},{"type":"file","file":{"file_id":"file-1"}}]}]})"},
        {"newer parameters",
         R"({"model":"o4","messages":[)" + ask +
             R"(],"max_completion_tokens":300,"reasoning_effort":"low","logit_bias":{"50256":-100},"n":2,"seed":7,"user":"u","logprobs":true,"top_logprobs":2,"presence_penalty":0.5,"frequency_penalty":-0.25,"metadata":{"k":"v"},"store":false})"},
        {"unknown members anywhere",
         R"({"future":{"x":[1,2]},"model":"m","messages":[{"role":"user","content":"design a cache","reasoning_content":"hm","annotations":[]}],"service_tier":"flex"})"},
        {"stop as a string, tool without description",
         R"({"model":"m","messages":[)" + ask +
             R"(],"stop":"END","tools":[{"type":"function","function":{"name":"ls"}}],"tool_choice":"required"})"},
        {"number formats and white space", "{ \"model\" : \"m\",\n \"messages\":[" + ask +
                                               "],\t\"temperature\": 0.123456789012, \"top_p\":1E0 }"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = upstream.requests().size();
        auto answer = post_chat(state, row.body);
        EXPECT_EQ(answer.status, 200u) << answer.body;
        const auto seen = upstream.requests();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().body, row.body);
    }
}

TEST(StreamChatCompletions, RelaysEachUpstreamPieceWithTheStreamHeaders) {
    const std::vector<std::string> events = {"data: {\"a\":1}\n\n", "data: {\"b\":2}\n\n",
                                             "data: [DONE]\n\n"};
    FakeServer upstream(upstream_answering([&](const ReceivedRequest&) {
        Script script{{upstream_stream_head(200) + testkit::chunk(events[0])}};
        script.push_back({testkit::chunk(events[1]), 50ms});
        script.push_back({testkit::chunk(events[2]) + "0\r\n\r\n", 50ms});
        return script;
    }));
    auto state = make_state(test_config(upstream.url("/v1")));
    LogCapture logs(testkit::only("gatrix::server"));

    // A text that would be answered locally still goes upstream when it streams.
    auto answer = post_chat(
        state,
        R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"user","content":"list the files"}]})",
        {{"authorization", "Bearer s"}});

    EXPECT_EQ(answer.status, 200u);
    ASSERT_TRUE(answer.streamed);
    EXPECT_FALSE(answer.abort_error.has_value());
    EXPECT_EQ(answer.body, events[0] + events[1] + events[2]);
    EXPECT_GE(answer.pieces.size(), 2u);  // paced pieces are not gathered into one
    const http::Headers expected = {
        {"content-type", "text/event-stream"},
        {"cache-control", "no-cache"},
        {"x-accel-buffering", "no"},
        {"access-control-allow-origin", "*"},
        {"vary", "origin, access-control-request-method, access-control-request-headers"},
    };
    ASSERT_EQ(answer.headers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(answer.headers[i].name, expected[i].name);
        EXPECT_EQ(answer.headers[i].value, expected[i].value);
    }
    const auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(
        seen[0].body,
        R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"user","content":"list the files"}]})");
    EXPECT_TRUE(logs.has(log::Level::Info, "Chat completion request: model=m, messages=1, stream=true"));
    EXPECT_FALSE(logs.has_prefix("Intent: "));
    EXPECT_EQ(state->requests_processed.load(), 1u);
}

TEST(StreamChatCompletions, UpstreamErrorStatusIsRelayedAsAStream) {
    FakeServer upstream(upstream_answering([](const ReceivedRequest&) {
        return Script{{upstream_response(401, R"({"error":"nope"})", "x-request-id: r\r\n")}};
    }));
    auto state = make_state(test_config(upstream.url("/v1")));

    auto answer = post_chat(state, R"({"model":"m","stream":true,"messages":[]})");

    EXPECT_EQ(answer.status, 401u);
    ASSERT_TRUE(answer.streamed);
    EXPECT_EQ(header_value(answer.headers, "content-type"), "text/event-stream");
    EXPECT_EQ(header_count(answer.headers, "x-gatrix-request-id"), 0u);
    EXPECT_EQ(header_count(answer.headers, "x-request-id"), 0u);
    EXPECT_EQ(answer.body, R"({"error":"nope"})");
    EXPECT_FALSE(answer.abort_error.has_value());
}

TEST(StreamChatCompletions, BrokenOrOverlongUpstreamStreamsAbortTheResponse) {
    // The first piece arrives, then the upstream hangs up without ending the body.
    FakeServer hangs_up(upstream_answering([](const ReceivedRequest&) {
        return Script{{upstream_stream_head(200) + testkit::chunk("data: 1\n\n")}};
    }));
    // The first piece arrives, then nothing more within the total time-out.
    FakeServer stalls(upstream_answering([](const ReceivedRequest&) {
        return Script{{upstream_stream_head(200) + testkit::chunk("data: 1\n\n")}, {"", 2500ms}};
    }));
    for (const FakeServer* upstream : {&hangs_up, &stalls}) {
        auto config = test_config(upstream->url("/v1"));
        config.server.upstream_timeout_secs = 1;
        auto state = make_state(std::move(config));
        const auto start = std::chrono::steady_clock::now();
        auto answer = post_chat(state, R"({"model":"m","stream":true,"messages":[]})");
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, "data: 1\n\n");
        EXPECT_TRUE(answer.abort_error.has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
}

TEST(StreamChatCompletions, UnreachableUpstreamIsAJsonError) {
    auto state = make_state(test_config(closed_base_url()));
    auto answer = post_chat(state, R"({"model":"m","stream":true,"messages":[]})");
    EXPECT_EQ(answer.status, 502u);
    // Nothing has been sent to the client when the connection fails, so a proper status and a JSON
    // body are still possible even though a stream was requested.
    EXPECT_FALSE(answer.streamed);
    EXPECT_EQ(header_value(answer.headers, "content-type"), "application/json");
    EXPECT_TRUE(answer.body.starts_with(
        R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"))
        << answer.body;
}

}  // namespace
}  // namespace gatrix::server
