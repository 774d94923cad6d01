#include "server/passthrough.hpp"

#include <gtest/gtest.h>

#include "server/router.hpp"
#include "server/upstream.hpp"
#include "server_test_support.hpp"

namespace gatrix::server {
namespace {

using namespace testing;

std::vector<std::string> names(const http::Headers& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.name + "=" + h.value);
    return out;
}

TEST(Passthrough, HeadersTravelOnlyWhenListedAndNeverHopByHop) {
    auto config = test_config();
    config.passthrough.request_headers = {"OpenAI-Organization", "api-key", "X-Absent"};
    config.passthrough.response_headers = {"retry-after", "x-ratelimit-*", "X-Request-Id"};
    auto state = make_state(config);
    const http::Headers client = {
        {"openai-organization", "org-1"}, {"API-Key", "k"},  {"OpenAI-Project", "p"}, {"Connection", "close"},
        {"Authorization", "Bearer s"},    {"cookie", "c=1"},
    };
    EXPECT_EQ(names(upstream_request_headers(*state, client, std::string("Bearer s"), "application/json")),
              (std::vector<std::string>{"content-type=application/json", "accept-encoding=identity",
                                        "authorization=Bearer s", "openai-organization=org-1", "API-Key=k"}));
    // Nothing listed: only what every request carries.
    auto plain = make_state(test_config());
    EXPECT_EQ(names(upstream_request_headers(*plain, client, std::nullopt, std::nullopt)),
              (std::vector<std::string>{"accept-encoding=identity"}));

    const http::Headers upstream = {
        {"Retry-After", "7"},
        {"x-ratelimit-remaining-tokens", "5"},
        {"x-ratelimitless", "no"},
        {"x-request-id", "r"},
        {"transfer-encoding", "chunked"},
        {"content-type", "text/plain"},
        {"content-encoding", "gzip"},
        {"set-cookie", "s=1"},
        {"x-gatrix-request-id", "forged"},
    };
    http::Headers out;
    copy_response_headers(*state, upstream, out);
    EXPECT_EQ(names(out), (std::vector<std::string>{"Retry-After=7", "x-ratelimit-remaining-tokens=5",
                                                    "x-request-id=r", "content-encoding=gzip"}));
    http::Headers none;
    copy_response_headers(*plain, upstream, none);
    EXPECT_EQ(names(none), (std::vector<std::string>{"content-encoding=gzip"}));
}

TEST(Passthrough, RequestHeaderPatternsTakePrefixesOrEveryEndToEndHeader) {
    const http::Headers client = {
        {"User-Agent", "OpenAI/JS 4.0"},
        {"X-Stainless-Lang", "js"},
        {"x-stainless-retry-count", "0"},
        {"session_id", "s-1"},
        {"x-session-affinity", "a"},
        {"Host", "127.0.0.1:8080"},
        {"Connection", "keep-alive, x-session-affinity"},
        {"Keep-Alive", "timeout=5"},
        {"Proxy-Authorization", "Basic x"},
        {"TE", "trailers"},
        {"Transfer-Encoding", "chunked"},
        {"Content-Length", "12"},
        {"Accept-Encoding", "gzip"},
        {"Content-Type", "text/plain"},
        {"Authorization", "Bearer s"},
        {"Expect", "100-continue"},
        {"Upgrade", "h2c"},
        {"HTTP2-Settings", "AAMAAABkAAQAoAAAAAIAAAAA"},
        {"X-Gatrix-Request-Id", "forged"},
        {"accept", "application/json"},
    };
    const struct {
        std::vector<std::string> patterns;
        std::vector<std::string> sent;  // after content-type, accept-encoding and authorization
    } rows[] = {
        {{"x-stainless-*"}, {"X-Stainless-Lang=js", "x-stainless-retry-count=0"}},
        {{"X-STAINLESS-*", "user-agent"},
         {"User-Agent=OpenAI/JS 4.0", "X-Stainless-Lang=js", "x-stainless-retry-count=0"}},
        // A prefix that also covers hop-by-hop names takes none of them.
        {{"t*", "k*", "p*", "h*", "c*", "e*", "up*"}, {}},
        {{"*"},
         {"User-Agent=OpenAI/JS 4.0", "X-Stainless-Lang=js", "x-stainless-retry-count=0", "session_id=s-1",
          "accept=application/json"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.patterns));
        auto config = test_config();
        config.passthrough.request_headers = row.patterns;
        auto state = make_state(config);
        std::vector<std::string> want = {"content-type=application/json", "accept-encoding=identity",
                                         "authorization=Bearer s"};
        want.insert(want.end(), row.sent.begin(), row.sent.end());
        EXPECT_EQ(
            names(upstream_request_headers(*state, client, std::string("Bearer s"), "application/json")),
            want);
    }
}

TEST(Passthrough, RelayWarningsNameThePartyAtFault) {
    auto config = test_config();  // an upstream on which nothing listens
    config.passthrough.other_paths = true;
    auto state = make_state(config);
    testkit::LogCapture logs(testkit::only("gatrix::server"));
    http::Response unreachable = run(route(state, make_request("GET", "/v1/files")));
    EXPECT_EQ(unreachable.status, 502u);
    http::Response climbing = run(route(state, make_request("GET", "/v1/a/%2e%2e/b")));
    EXPECT_EQ(climbing.status, 400u);
    std::vector<std::string> warnings;
    for (const auto& line : logs.at(log::Level::Warn)) warnings.push_back(line.message);
    ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
    EXPECT_TRUE(warnings[0].starts_with("Upstream failed to answer the relayed GET /v1/files: "))
        << warnings[0];
    EXPECT_TRUE(warnings[1].starts_with("Refused to relay the client's GET /v1/a/%2e%2e/b: ")) << warnings[1];
}

TEST(Passthrough, RelayedPathsCannotLeaveTheBasePath) {
    const struct {
        std::string_view target;
        std::optional<std::string_view> suffix;
    } rows[] = {
        {"/v1/embeddings", "/embeddings"},
        {"/v1/files/file-1/content?x=a%2Fb&y=..", "/files/file-1/content?x=a%2Fb&y=.."},
        {"/v1/models/gpt%20x", "/models/gpt%20x"},
        {"/v1/..", std::nullopt},
        {"/v1/a/../../admin", std::nullopt},
        {"/v1/a/%2e%2E/b", std::nullopt},
        {"/v1/.%2e/b", std::nullopt},
        {"/v1/./b", std::nullopt},
        {"/v1/a%2fb", std::nullopt},
        {"/v1/a%5cb", std::nullopt},
        {"/v1/a\\b", std::nullopt},
        {"/v1/a%00b", std::nullopt},
        {"/v1/a%2", std::nullopt},
        {"/v1/a%zz", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        const auto got = relayed_suffix(row.target);
        if (row.suffix) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *row.suffix);
        } else {
            EXPECT_FALSE(got.has_value());
        }
    }
}

TEST(Passthrough, OtherPathsAreRelayedOnlyWhenTurnedOn) {
    FakeServer upstream(upstream_answering([](const ReceivedRequest&) {
        return Script{
            {upstream_response(201, R"({"ok":1})", "x-ratelimit-limit: 9\r\n", "application/x-ndjson")}};
    }));
    auto config = test_config(upstream.url("/v1"));
    auto off = make_state(config);
    config.passthrough.other_paths = true;
    config.passthrough.response_headers = {"x-ratelimit-*"};
    auto on = make_state(config);

    const auto send = [](std::shared_ptr<const AppState> state, std::string target) {
        http::Request request = make_request("DELETE", target, {{"content-type", "application/json"}}, "{}");
        request.target = target;
        return run(route(std::move(state), std::move(request)));
    };
    EXPECT_EQ(send(off, "/v1/files/f1").status, 404u);
    EXPECT_TRUE(upstream.requests().empty());

    http::Response relayed = send(on, "/v1/files/f1?force=1");
    EXPECT_EQ(relayed.status, 201u);
    ASSERT_TRUE(relayed.stream != nullptr);
    EXPECT_EQ(testkit::header_value(relayed.headers, "content-type"), "application/x-ndjson");
    EXPECT_EQ(testkit::header_value(relayed.headers, "x-ratelimit-limit"), "9");
    const auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].head.starts_with("DELETE /v1/files/f1?force=1 HTTP/1.1\r\n")) << seen[0].head;
    EXPECT_EQ(seen[0].body, "{}");
    EXPECT_EQ(on->requests_processed.load(), 0u);

    EXPECT_EQ(send(on, "/v1/x/%2e%2e/y").status, 400u);
    EXPECT_EQ(upstream.requests().size(), 1u);

    // A body the server did not keep is refused as on chat completions, not relayed empty.
    http::Request upload = make_request("POST", "/v1/files", {{"content-type", "application/octet-stream"}});
    upload.body_too_large = true;
    http::Response refused = run(route(on, std::move(upload)));
    EXPECT_EQ(refused.status, 413u);
    EXPECT_EQ(refused.body, "Failed to buffer the request body");
    EXPECT_EQ(testkit::header_value(refused.headers, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(upstream.requests().size(), 1u);
}

}  // namespace
}  // namespace gatrix::server
