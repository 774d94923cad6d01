#include "server/request_body.hpp"

#include <gtest/gtest.h>

#include "server_test_support.hpp"

namespace gatrix::server {
namespace {

using namespace testing;

constexpr std::string_view VALID_BODY = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

TEST(JsonContentType, RecognisesJsonAndJsonSuffixedTypes) {
    struct Case {
        std::string_view value;
        bool json;
    };
    const Case cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"application/json ;charset=utf-8", true},
        {"application/vnd.api+json", true},
        {"application/problem+JSON; q=1", true},
        {"text/plain", false},
        {"text/json", false},
        {"application/jsonx", false},
        {"application/json-patch", false},
        {"application", false},
        {"/json", false},
        {"application/", false},
        {"application/ json", false},
        {"", false},
        {"application/x+json\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(is_json_content_type(c.value), c.json);
    }
}

TEST(DecodeChatRequest, RefusalsComeInOrderWithTheirStatusAndText) {
    const http::Headers json = {{"Content-Type", "application/json"}};
    struct Case {
        std::string_view name;
        http::Request request;
        unsigned status;
        std::string_view body_prefix;
    };
    auto too_large = make_request("POST", "/v1/chat/completions", json);
    too_large.body_too_large = true;
    auto too_large_not_json = make_request("POST", "/v1/chat/completions", {{"content-type", "text/plain"}});
    too_large_not_json.body_too_large = true;
    const Case cases[] = {
        {"GET without a body", make_request("GET", "/v1/chat/completions"), 415,
         "Expected request with `Content-Type: application/json`"},
        {"content type checked before size", std::move(too_large_not_json), 415,
         "Expected request with `Content-Type: application/json`"},
        {"too large", std::move(too_large), 413, "Failed to buffer the request body"},
        {"empty body", make_request("POST", "/v1/chat/completions", json), 400,
         "Failed to parse the request body as JSON: "},
        {"broken JSON", make_request("POST", "/v1/chat/completions", json, "{\"model\": "), 400,
         "Failed to parse the request body as JSON: "},
        {"wrong shape", make_request("POST", "/v1/chat/completions", json, R"({"messages":[]})"), 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"wrong type deep inside",
         make_request("POST", "/v1/chat/completions", json,
                      R"({"model":"m","messages":[{"role":"bot","content":"x"}]})"),
         422, "Failed to deserialize the JSON body into the target type: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_chat_request(c.request);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().status, c.status);
        EXPECT_TRUE(decoded.error().body.starts_with(c.body_prefix)) << decoded.error().body;
        EXPECT_EQ(header_value(decoded.error().headers, "content-type"), "text/plain; charset=utf-8");
    }
}

TEST(DecodeChatRequest, RefusalTextsCarryTheDecodersDescription) {
    const http::Headers json = {{"content-type", "application/json"}};
    auto missing = decode_chat_request(make_request("POST", "/", json, R"({"messages":[]})"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().body.find("missing field `model`"), std::string::npos) << missing.error().body;

    auto role = decode_chat_request(
        make_request("POST", "/", json, R"({"model":"m","messages":[{"role":"bot","content":"x"}]})"));
    ASSERT_FALSE(role.has_value());
    EXPECT_NE(role.error().body.find("messages[0].role"), std::string::npos) << role.error().body;
    EXPECT_NE(role.error().body.find("unknown variant `bot`"), std::string::npos) << role.error().body;
}

TEST(DecodeChatRequest, AcceptsJsonWithParametersAndKeepsTheRecord) {
    auto decoded = decode_chat_request(make_request("PUT", "/v1/chat/completions",
                                                    {{"content-type", "application/json; charset=utf-8"}},
                                                    std::string(VALID_BODY)));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->model, "m");
    ASSERT_EQ(decoded->messages.size(), 1u);
    EXPECT_FALSE(decoded->stream.has_value());
}

TEST(CaptureAuthorization, KeepsOnlyVisibleAsciiValues) {
    struct Case {
        std::string_view name;
        http::Headers headers;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"absent", {{"content-type", "application/json"}}, std::nullopt},
        {"plain", {{"Authorization", "Bearer sk-1"}}, "Bearer sk-1"},
        {"empty kept", {{"authorization", ""}}, ""},
        {"tab allowed", {{"authorization", "Bearer\tx"}}, "Bearer\tx"},
        {"first of several", {{"authorization", "a"}, {"authorization", "b"}}, "a"},
        {"non-ASCII byte", {{"authorization", "Bearer \xc3\xa9"}}, std::nullopt},
        {"control byte", {{"authorization", "Bearer \x01"}}, std::nullopt},
        {"DEL", {{"authorization", "Bearer \x7f"}}, std::nullopt},
        {"bad first hides a good second", {{"authorization", "\xff"}, {"authorization", "ok"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(capture_authorization(c.headers), c.expected);
    }
}

}  // namespace
}  // namespace gatrix::server
