#include "server/messages_adapter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter_test_support.hpp"
#include "server/exchange_handler.hpp"
#include "server/router.hpp"
#include "server_test_support.hpp"
#include "types/json.hpp"

namespace gatrix::server {
namespace {

using namespace testing;
using types::MessageRole;

const ProtocolAdapter& adapter = messages_adapter();
const Protocol protocol{adapter, "/v1/messages"};

// How many lines of a request head carry the header `name` (any letter case).
std::size_t header_count_in(std::string_view head, std::string_view name) {
    std::size_t count = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        const std::string_view line = head.substr(at + 2, name.size() + 1);
        if (line.size() == name.size() + 1 && line.back() == ':' &&
            http::iequals(line.substr(0, name.size()), name))
            ++count;
    }
    return count;
}

const std::vector<Form>& forms() {
    static const std::vector<Form> table = {
        {"a string content",
         R"({"model":"claude-x","max_tokens":64,"messages":[{"role":"user","content":"hi there"}]})",
         "user:T*(hi there)",
         {},
         false,
         R"("hi there")"},
        {"escapes in a text",
         R"({"model":"m","messages":[{"role":"user","content":"a\nb \u00e9 \"q\""}],"stream":true})",
         "user:T*(a\nb \xc3\xa9 \"q\")",
         {},
         true,
         R"("a\nb \u00e9 \"q\"")"},
        {"system blocks with cache_control, placed first though they come last",
         R"({"model":"m","messages":[{"content":[{"text":"one","type":"text"},)"
         R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}},)"
         R"({"type":"text","text":"two","cache_control":{"type":"ephemeral"}}],"role":"user"}],)"
         R"("system":[{"type":"text","text":"be brief","cache_control":{"type":"ephemeral","ttl":"1h"}}]})",
         "system:P[t(be brief)] | user:P[t*(one),o,t*(two)]",
         {},
         false,
         ""},
        {"a system string and a system message between turns",
         R"({"model":"m","system":"sys","messages":[{"role":"user","content":"q1"},)"
         R"({"role":"assistant","content":"a1"},{"role":"system","content":"reminder"},)"
         R"({"role":"user","content":[{"type":"text","text":"q2"}]}]})",
         "system:T(sys) | user:T*(q1) | assistant:T(a1) | system:T(reminder) | user:P[t*(q2)]",
         {},
         false,
         ""},
        {"a tool loop: results before the user's words",
         R"({"model":"m","tools":[{"name":"bash","input_schema":{"type":"object"}}],"tool_choice":{"type":"auto"},)"
         R"("messages":[{"role":"user","content":"list files"},)"
         R"({"role":"assistant","content":[{"type":"text","text":"I will"},)"
         R"({"type":"tool_use","id":"tu_1","name":"bash","input":{"command":"ls"}}]},)"
         R"({"role":"user","content":[{"type":"text","text":"thanks"},)"
         R"({"type":"tool_result","tool_use_id":"tu_1","content":"a.txt\nb.txt"},)"
         R"({"content":[{"type":"text","text":"line"},{"type":"image","source":{}}],"type":"tool_result",)"
         R"("tool_use_id":"tu_2","is_error":true}]}]})",
         "user:T*(list files) | assistant:P[t(I will),o] | tool#tu_1:T*(a.txt\nb.txt) | "
         "tool#tu_2:P[t*(line),o] | "
         "user:P[t*(thanks)]",
         {.offers_tools = true, .tool_turns = true},
         false,
         ""},
        {"a user message of tool results only, and a result without content",
         R"({"model":"m","messages":[{"role":"user","content":"go"},)"
         R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"x","input":{}}]},)"
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"done"},)"
         R"({"type":"tool_result","tool_use_id":"u"}]}]})",
         "user:T*(go) | assistant:P[o] | tool#t:T*(done) | tool#u:-",
         {.tool_turns = true},
         false,
         R"("go")"},
        {"thinking blocks with signatures",
         R"({"model":"m","thinking":{"type":"enabled","budget_tokens":1024},"messages":[)"
         R"({"role":"user","content":"why"},{"role":"assistant","content":[)"
         R"({"type":"thinking","thinking":"hmm","signature":"c2ln=="},{"type":"redacted_thinking","data":"ZGF0YQ=="},)"
         R"({"type":"text","text":"because"}]},{"role":"user","content":"ok"}]})",
         "user:T*(why) | assistant:P[o,o,t(because)] | user:T*(ok)",
         {},
         false,
         R"("ok")"},
        {"server tools count as tool turns",
         R"({"model":"m","messages":[{"role":"user","content":"search"},{"role":"assistant","content":[)"
         R"({"type":"server_tool_use","id":"s","name":"web_search","input":{}},)"
         R"({"type":"web_search_tool_result","tool_use_id":"s","content":[]}]}]})",
         "user:T*(search) | assistant:P[o,o]",
         {.tool_turns = true},
         false,
         R"("search")"},
        {"blocks of unknown types and forms are kept",
         R"({"model":"m","messages":[{"role":"user","content":[{"type":"future_block","x":[1,2]},"bare",)"
         R"({"text":"no type"},{"type":"text","text":5},{"type":7},{"type":"document","source":{}},)"
         R"({"type":"search_result","content":[{"type":"text","text":"r"}]}]}]})",
         "user:P[o,o,o,o,o,o,o]",
         {},
         false,
         ""},
        {"contents of no known form",
         R"({"model":"m","messages":[{"role":"user"},{"role":"user","content":null},{"role":"user","content":3},)"
         R"({"role":"assistant","content":{"a":1}}],"system":null})",
         "user:- | user:- | user:- | assistant:-",
         {},
         false,
         ""},
        {"structured output as output_format",
         R"({"model":"m","output_format":{"type":"json_schema","schema":{}},"messages":[{"role":"user","content":"x"}]})",
         "user:T*(x)",
         {.structured_output = true},
         false,
         R"("x")"},
        {"structured output as output_config.format",
         R"({"model":"m","output_config":{"effort":"low","format":{"type":"json_schema"}},"messages":[]})",
         "",
         {.structured_output = true},
         false,
         ""},
        {"no structured output: output_config without format, null format",
         R"({"model":"m","output_config":{"effort":"low"},"output_format":null,"messages":[]})",
         "",
         {},
         false,
         ""},
        {"no tools: empty and null lists; a stream of another type is no stream",
         R"({"model":"m","tools":[],"messages":[],"stream":"yes"})",
         "",
         {},
         false,
         ""},
        {"tools of any form count",
         R"({"model":"m","tools":[{"type":"web_search_20250305","name":"web_search"}],"messages":[]})",
         "",
         {.offers_tools = true},
         false,
         ""},
        {"unknown members, metadata and stop sequences pass",
         R"({"model":"m","metadata":{"user_id":"u"},"stop_sequences":["\n\n"],"top_k":3,"container":null,)"
         R"("messages":[{"role":"user","content":"hi","extra":{"k":[true,null]}}]})",
         "user:T*(hi)",
         {},
         false,
         R"("hi")"},
    };
    return table;
}

TEST(MessagesAdapter, DecodesEveryRequestFormIntoNeutralMessages) {
    expect_forms_decoded(forms(), protocol.decoder());
}

// A user message's tool results come before its own words, though the body may hold the words
// first: the offsets are in message order, not always in body order.
TEST(MessagesAdapter, EveryOffsetReplacesExactlyItsText) {
    expect_every_offset_replaces_its_text(forms(), TextOrder::Messages, protocol.decoder());
}

TEST(MessagesAdapter, ShorteningLeavesThinkingSignaturesAndCacheControlAsSent) {
    const std::string thinking =
        R"({"type":"thinking","thinking":"let me see","signature":"EqQBCkYIBxgCKkA+/x=="})";
    const std::string cached = R"({"type":"text","text":"long paste","cache_control":{"type":"ephemeral"}})";
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":"first"},)"
                             R"({"role":"assistant","content":[)" +
                             thinking + R"(,{"type":"text","text":"answer"}]},{"role":"user","content":[)" +
                             cached + R"(]}]})";
    const Exchange exchange = protocol.decode_ok(body);
    ASSERT_EQ(describe(exchange), "user:T*(first) | assistant:P[o,t(answer)] | user:P[t*(long paste)]")
        << "the assistant's text is never edited";
    const std::string spliced =
        spliced_body(body, exchange, {{0, 0, "FIRST"}, {1, 1, "not applied"}, {2, 0, "short"}});
    EXPECT_NE(spliced.find(thinking), std::string::npos);
    EXPECT_NE(spliced.find(R"({"type":"text","text":"short","cache_control":{"type":"ephemeral"}})"),
              std::string::npos);
    EXPECT_NE(spliced.find(R"({"type":"text","text":"answer"})"), std::string::npos);
    EXPECT_NE(spliced.find(R"("content":"FIRST")"), std::string::npos);
}

struct Refused {
    const char* body;
    const char* message;  // the start of the error's message
};

TEST(MessagesAdapter, RefusesWhatLeavesNoRequestInTheApisErrorShape) {
    const Refused cases[] = {
        {"not json", "The request body is not valid JSON: "},
        {"", "The request body is not valid JSON: "},
        {R"({"model":"m","messages":[],"x":tru})", "The request body is not valid JSON: "},
        {R"({"model":"m","messages":[]} x)", "The request body is not valid JSON: "},
        {R"([{"model":"m"}])", "invalid type: sequence, expected a Messages request object"},
        {R"("text")", "invalid type: string \"text\", expected a Messages request object"},
        {R"({"messages":[]})", "missing field `model`"},
        {R"({"model":7,"messages":[]})", "model: invalid type: integer `7`, expected a string"},
        {R"({"model":"m"})", "missing field `messages`"},
        {R"({"model":"m","messages":{}})", "messages: invalid type: map, expected a sequence"},
        {R"({"model":"m","messages":["hi"]})",
         "messages[0]: invalid type: string \"hi\", expected a message object"},
        {R"({"model":"m","messages":[{"role":"tool","content":"x"}]})",
         "messages[0].role: unknown variant `tool`, expected one of `user`, `assistant`, `system`"},
        {R"({"model":"m","messages":[{"role":null}]})",
         "messages[0].role: invalid type: null, expected a role"},
        {R"({"model":"m","messages":[{"content":"x"}]})", "messages[0]: missing field `role`"},
        {R"({"model":"m","model":"n","messages":[]})", "model: duplicate field `model`"},
        {R"({"model":"m","messages":[],"system":"a","system":"b"})", "system: duplicate field `system`"},
        {R"({"model":"m","messages":[{"role":"user","role":"user"}]})",
         "messages[0].role: duplicate field `role`"},
        {R"({"model":"m","messages":[{"role":"user","content":"a","content":"b"}]})",
         "messages[0].content: duplicate field `content`"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","type":"text"}]}]})",
         "messages[0].content[0].type: duplicate field `type`"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"text":"a","type":"text","text":"b"}]}]})",
         "messages[0].content[0].text: duplicate field `text`"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result","content":"a","content":[]}]}]})",
         "messages[0].content[0].content: duplicate field `content`"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.body);
        auto refused = adapter.decode(protocol.post(c.body));
        ASSERT_FALSE(refused.has_value());
        const http::Response& response = refused.error();
        EXPECT_EQ(response.status, 400u);
        EXPECT_EQ(header_value(response.headers, "content-type"), "application/json");
        const auto body = types::decode_value(response.body);
        ASSERT_TRUE(body.has_value()) << response.body;
        const std::string prefix = R"({"error":{"message":)";
        ASSERT_TRUE(response.body.starts_with(prefix)) << response.body;
        EXPECT_TRUE(response.body.ends_with(R"(,"type":"invalid_request_error"},"type":"error"})"))
            << response.body;
        const auto fields = types::decode_members(response.body, std::vector<std::string_view>{"error"});
        ASSERT_TRUE(fields.has_value());
        const auto& error = std::get<types::JsonValue::Object>((*fields)[0]->value);
        const std::string& message = std::get<std::string>(error[0].second.value);
        EXPECT_TRUE(message.starts_with(c.message)) << message;
    }
}

TEST(MessagesAdapter, RefusesOtherMediaTypesAndOversizedBodiesInTheSameShape) {
    auto no_type = adapter.decode(protocol.post(R"({"model":"m","messages":[]})", {}));
    ASSERT_FALSE(no_type.has_value());
    EXPECT_EQ(no_type.error().status, 415u);
    EXPECT_EQ(no_type.error().body,
              R"({"error":{"message":"Expected request with `Content-Type: application/json`",)"
              R"("type":"invalid_request_error"},"type":"error"})");

    http::Request large = protocol.post("");
    large.body_too_large = true;
    auto too_large = adapter.decode(large);
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().status, 413u);
    EXPECT_EQ(too_large.error().body,
              R"({"error":{"message":"Request exceeds the maximum allowed number of bytes",)"
              R"("type":"request_too_large"},"type":"error"})");

    EXPECT_TRUE(adapter
                    .decode(protocol.post(R"({"model":"m","messages":[]})",
                                          {{"Content-Type", "application/json; charset=utf-8"}}))
                    .has_value());
}

TEST(MessagesAdapter, ErrorsCarryTheApisTypeForTheirStatus) {
    const std::pair<unsigned, std::string_view> cases[] = {
        {400, "invalid_request_error"},
        {401, "authentication_error"},
        {402, "billing_error"},
        {403, "permission_error"},
        {404, "not_found_error"},
        {408, "invalid_request_error"},
        {413, "request_too_large"},
        {415, "invalid_request_error"},
        {422, "invalid_request_error"},
        {429, "rate_limit_error"},
        {500, "api_error"},
        {502, "api_error"},
        {504, "api_error"},
        {529, "overloaded_error"},
    };
    for (const auto& [status, type] : cases) {
        SCOPED_TRACE(status);
        EXPECT_EQ(messages_error_type(status), type);
    }
    const http::Response failed = adapter.error_response(Error::upstream("Failed to call upstream: refused"));
    EXPECT_EQ(failed.status, 502u);
    EXPECT_EQ(failed.body, R"({"error":{"message":"Upstream error: Failed to call upstream: refused",)"
                           R"("type":"api_error"},"type":"error"})");
    const http::Response timed_out = adapter.error_response(Error::timeout("no answer in 5 s"));
    EXPECT_EQ(timed_out.status, 504u);
    EXPECT_TRUE(timed_out.body.ends_with(R"("type":"api_error"},"type":"error"})")) << timed_out.body;
}

TEST(MessagesAdapter, LocalAnswersInTheApisShape) {
    const Exchange exchange =
        protocol.decode_ok(R"({"model":"claude-x","messages":[{"role":"user","content":"ls"}]})");
    EXPECT_EQ(
        adapter.local_answer("Task handled locally by GATRIX.", "local-m", 1700000000, exchange, ""),
        R"({"content":[{"text":"Task handled locally by GATRIX.","type":"text"}],"id":"msg_gatrix_local",)"
        R"("model":"local-m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,)"
        R"("type":"message","usage":{"input_tokens":10,"output_tokens":5}})");
    EXPECT_EQ(
        adapter.local_answer_stream("say \"hi\"\n", "local-m", 1700000000, exchange, ""),
        "event: message_start\n"
        R"(data: {"message":{"content":[],"id":"msg_gatrix_local","model":"local-m","role":"assistant",)"
        R"("stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":10,)"
        R"("output_tokens":0}},"type":"message_start"})"
        "\n\n"
        "event: content_block_start\n"
        R"(data: {"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})"
        "\n\n"
        "event: ping\n"
        R"(data: {"type":"ping"})"
        "\n\n"
        "event: content_block_delta\n"
        R"(data: {"delta":{"text":"say \"hi\"\n","type":"text_delta"},"index":0,"type":"content_block_delta"})"
        "\n\n"
        "event: content_block_stop\n"
        R"(data: {"index":0,"type":"content_block_stop"})"
        "\n\n"
        "event: message_delta\n"
        R"(data: {"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta",)"
        R"("usage":{"output_tokens":5}})"
        "\n\n"
        "event: message_stop\n"
        R"(data: {"type":"message_stop"})"
        "\n\n");
}

TEST(MessagesAdapter, TheLocalModelSeesTheTextsAsChatMessages) {
    const Exchange exchange = protocol.decode_ok(
        R"({"model":"claude-x","stream":true,"max_tokens":9,"system":[{"type":"text","text":"be brief"},)"
        R"({"type":"text","text":"and kind","cache_control":{"type":"ephemeral"}}],"messages":[)"
        R"({"role":"user","content":[{"type":"image","source":{}},{"type":"text","text":"what is this"}]},)"
        R"({"role":"assistant","content":"a cat"},{"role":"user","content":[{"type":"image","source":{}}]},)"
        R"({"role":"user","content":"and \"this\"?"}]})");
    EXPECT_EQ(adapter.local_model_request(exchange, "", "qwen"),
              R"({"model":"qwen","messages":[{"role":"system","content":"be brief\nand kind"},)"
              R"({"role":"user","content":"what is this"},{"role":"assistant","content":"a cat"},)"
              R"({"role":"user","content":"and \"this\"?"}],"stream":false})");
    EXPECT_FALSE(adapter.relays_local_model());
}

TEST(MessagesAdapter, ProtocolHeadersTravelUpstreamOnceAndChosenOnesComeBack) {
    const http::Headers client = {
        {"x-api-key", "sk-ant-1"},
        {"Authorization", "Bearer tok"},
        {"anthropic-version", "2023-06-01"},
        {"anthropic-beta", "a-2025"},
        {"Anthropic-Beta", "b-2025"},
        {"anthropic-dangerous-direct-browser-access", "true"},
        {"x-app", "cli"},
        {"X-Stainless-OS", "Linux"},
        {"content-type", "application/json"},
    };
    http::Headers out = {{"anthropic-version", "2023-06-01"}};  // carried by a pass-through list
    adapter.credential_headers(client, out);
    std::vector<std::string> names;
    for (const auto& header : out) names.push_back(header.name + "=" + header.value);
    EXPECT_EQ(names, (std::vector<std::string>{"anthropic-version=2023-06-01", "x-api-key=sk-ant-1",
                                               "Authorization=Bearer tok", "anthropic-beta=a-2025",
                                               "Anthropic-Beta=b-2025",
                                               "anthropic-dangerous-direct-browser-access=true"}));

    for (std::string_view name : {"request-id", "Request-Id", "retry-after",
                                  "anthropic-ratelimit-requests-limit", "Anthropic-RateLimit-Tokens-Reset"})
        EXPECT_TRUE(adapter.returns_header(name)) << name;
    for (std::string_view name : {"x-request-id", "set-cookie", "anthropic-organization-id", "request-ids"})
        EXPECT_FALSE(adapter.returns_header(name)) << name;
}

// Through the generic handler: the client's bytes to <anthropic-upstream-url>/messages with the
// protocol's headers, the upstream's chosen headers back.
TEST(MessagesAdapter, ForwardsTheClientsBytesToTheMessagesEndpoint) {
    FakeServer upstream(upstream_answering([](const ReceivedRequest&) {
        return Script{{upstream_response(
            200, R"({"type":"message","content":[]})",
            "request-id: req_1\r\nanthropic-ratelimit-tokens-remaining: 9\r\nx-other: no\r\n")}};
    }));
    config::Config config = test_config();
    config.server.anthropic_upstream_url = upstream.url("/anthropic/v1");
    auto state = make_state(config);
    const std::string body =
        R"({"model":"claude-x","max_tokens":10,"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}],)"
        R"("messages":[{"role":"user","content":"design the cache layer"}],"metadata":{"user_id":"u"}})";
    http::Request request = protocol.post(body, {{"content-type", "application/json"},
                                                 {"x-api-key", "sk-ant"},
                                                 {"anthropic-version", "2023-06-01"},
                                                 {"x-app", "cli"}});
    http::Response response = run(handle_exchange(state, adapter, std::move(request)));
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, R"({"type":"message","content":[]})");
    EXPECT_EQ(header_value(response.headers, "request-id"), "req_1");
    EXPECT_EQ(header_value(response.headers, "anthropic-ratelimit-tokens-remaining"), "9");
    EXPECT_EQ(header_count(response.headers, "x-other"), 0u);

    const auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].head.starts_with("POST /anthropic/v1/messages HTTP/1.1\r\n")) << seen[0].head;
    EXPECT_EQ(seen[0].body, body);
    EXPECT_NE(seen[0].head.find("\r\nx-api-key: sk-ant\r\n"), std::string::npos) << seen[0].head;
    EXPECT_NE(seen[0].head.find("\r\nanthropic-version: 2023-06-01\r\n"), std::string::npos) << seen[0].head;
    EXPECT_EQ(seen[0].head.find("x-app"), std::string::npos) << seen[0].head;
}

TEST(MessagesAdapter, AnUnreachableUpstreamIsAnApiError) {
    config::Config config = test_config();
    config.server.anthropic_upstream_url = testing::closed_base_url();
    auto state = make_state(config);
    http::Response response = run(handle_exchange(
        state, adapter,
        protocol.post(R"({"model":"m","messages":[{"role":"user","content":"design a schema"}]})")));
    EXPECT_EQ(response.status, 502u);
    EXPECT_TRUE(
        response.body.starts_with(R"({"error":{"message":"Upstream error: Failed to call upstream: )"))
        << response.body;
    EXPECT_TRUE(response.body.ends_with(R"(,"type":"api_error"},"type":"error"})")) << response.body;
}

// The routes of the road: the Messages route with its query kept, the API's other paths relayed
// to the same base whatever other-paths says, the CLI's connectivity check answered here.
TEST(MessagesRoutes, MessagesPathsGoToTheAnthropicBase) {
    FakeServer upstream(upstream_answering([](const ReceivedRequest&) {
        return Script{{upstream_response(200, R"({"input_tokens":12})", "request-id: req_2\r\n")}};
    }));
    config::Config config = test_config();  // other-paths stays off
    config.server.anthropic_upstream_url = upstream.url("/anthropic/v1");
    auto state = make_state(config);
    const http::Headers headers = {{"content-type", "application/json"},
                                   {"x-api-key", "sk-ant"},
                                   {"anthropic-beta", "token-counting"},
                                   {"authorization", "Bearer should-not-matter"}};
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":"design it"}]})";

    http::Request messages = make_request("POST", "/v1/messages", headers, body);
    messages.target = "/v1/messages?beta=true";
    EXPECT_EQ(run(route(state, std::move(messages))).status, 200u);
    http::Request count = make_request("POST", "/v1/messages/count_tokens", headers, body);
    count.target = "/v1/messages/count_tokens?beta=true";
    const http::Response counted = run(route(state, std::move(count)));
    EXPECT_EQ(counted.status, 200u);
    EXPECT_EQ(header_value(counted.headers, "request-id"), "req_2");

    const auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].head.starts_with("POST /anthropic/v1/messages?beta=true HTTP/1.1\r\n"))
        << seen[0].head;
    EXPECT_TRUE(seen[1].head.starts_with("POST /anthropic/v1/messages/count_tokens?beta=true HTTP/1.1\r\n"))
        << seen[1].head;
    for (const auto& request : seen) {
        EXPECT_EQ(request.body, body);
        EXPECT_NE(request.head.find("\r\nx-api-key: sk-ant\r\n"), std::string::npos) << request.head;
        EXPECT_NE(request.head.find("\r\nanthropic-beta: token-counting\r\n"), std::string::npos)
            << request.head;
        EXPECT_EQ(header_count_in(request.head, "authorization"), 1u) << request.head;
    }

    http::Request large = make_request("POST", "/v1/messages/count_tokens", headers);
    large.body_too_large = true;
    const http::Response refused = run(route(state, std::move(large)));
    EXPECT_EQ(refused.status, 413u);
    EXPECT_TRUE(refused.body.ends_with(R"("type":"request_too_large"},"type":"error"})")) << refused.body;
    EXPECT_EQ(run(route(state, make_request("POST", "/v1/messagesx", headers, body))).status, 404u);
    EXPECT_EQ(upstream.requests().size(), 2u);
}

TEST(MessagesRoutes, TheConnectivityCheckIsAnsweredWithAnEmptyOk) {
    auto state = make_state(test_config());
    for (const char* method : {"HEAD", "GET"}) {
        SCOPED_TRACE(method);
        const auto quick = answer_at_once(*state, make_request(method, "/api/hello"));
        ASSERT_TRUE(quick.has_value());
        EXPECT_EQ(quick->status, 200u);
        EXPECT_EQ(quick->body, "");
    }
    EXPECT_EQ(run(route(state, make_request("POST", "/api/hello"))).status, 404u);
}

}  // namespace
}  // namespace gatrix::server
