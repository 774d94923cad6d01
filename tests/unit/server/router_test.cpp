#include "server/router.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server_test_support.hpp"

namespace gatrix::server {
namespace {

using namespace testing;

constexpr std::string_view VARY = "origin, access-control-request-method, access-control-request-headers";

http::Response answer(const std::shared_ptr<const AppState>& state, http::Request request) {
    return run(route(state, std::move(request)));
}

void expect_plain_cors(const http::Response& response) {
    EXPECT_EQ(header_value(response.headers, "access-control-allow-origin"), "*");
    EXPECT_EQ(header_value(response.headers, "vary"), VARY);
    EXPECT_EQ(header_count(response.headers, "access-control-allow-methods"), 0u);
    EXPECT_EQ(header_count(response.headers, "access-control-allow-headers"), 0u);
}

class RouterTest : public ::testing::Test {
protected:
    std::shared_ptr<const AppState> state_ = make_state([] {
        auto config = test_config("https://upstream.invalid/v1/");
        config.llm.model = "my-model";
        config.llm.endpoint = "http://127.0.0.1:9/v1/chat/completions";
        config.image_pipeline.enabled = false;
        return config;
    }());
};

TEST_F(RouterTest, EndpointsAnswerEveryMethodWithTheirExactBodies) {
    struct Case {
        std::string_view path;
        std::string_view body;
    };
    const Case cases[] = {
        {"/health", R"({"service":"gatrix","status":"healthy","version":"0.1.0"})"},
        {"/v1/models",
         R"({"data":[{"created":1700000000,"id":"my-model","object":"model","owned_by":"gatrix"}],"object":"list"})"},
        {"/stats",
         R"({"image_pipeline_enabled":false,"local_llm":"http://127.0.0.1:9/v1/chat/completions",)"
         R"("requests_processed":0,"tool_execution_enabled":true,"upstream":"https://upstream.invalid/v1/"})"},
    };
    for (const auto& c : cases) {
        for (std::string_view method : {"GET", "POST", "DELETE", "PUT", "PATCH", "HEAD"}) {
            SCOPED_TRACE(fmt::format("{} {}", method, c.path));
            auto response = answer(state_, make_request(std::string(method), std::string(c.path)));
            EXPECT_EQ(response.status, 200u);
            EXPECT_EQ(response.body, c.body);
            EXPECT_EQ(header_value(response.headers, "content-type"), "application/json");
            EXPECT_EQ(header_count(response.headers, "allow"), 0u);
            expect_plain_cors(response);
        }
    }
}

TEST_F(RouterTest, MetricsAnswerEveryMethodInTheTextFormat) {
    for (std::string_view method : {"GET", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        auto response = answer(state_, make_request(std::string(method), "/metrics"));
        EXPECT_EQ(response.status, 200u);
        EXPECT_EQ(header_value(response.headers, "content-type"), "text/plain; version=0.0.4; charset=utf-8");
        EXPECT_TRUE(response.body.starts_with("# HELP gatrix_chat_completions_total "));
        EXPECT_NE(response.body.find("\nprocess_start_time_seconds "), std::string::npos);
        expect_plain_cors(response);
    }
}

TEST_F(RouterTest, OptionsIsAPreflightOnEveryPath) {
    for (std::string_view path : {"/v1/chat/completions", "/health", "/nowhere", "/"}) {
        SCOPED_TRACE(path);
        auto response = answer(state_, make_request("OPTIONS", std::string(path)));
        EXPECT_EQ(response.status, 200u);
        EXPECT_TRUE(response.body.empty());
        EXPECT_EQ(response.stream, nullptr);
        const http::Headers expected = {
            {"access-control-allow-origin", "*"},
            {"access-control-allow-methods", "GET,POST,OPTIONS"},
            {"access-control-allow-headers", "*"},
            {"vary", std::string(VARY)},
        };
        ASSERT_EQ(response.headers.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(response.headers[i].name, expected[i].name);
            EXPECT_EQ(response.headers[i].value, expected[i].value);
        }
    }
    EXPECT_EQ(state_->requests_processed.load(), 0u);
}

TEST_F(RouterTest, UnknownPathsAre404WithEmptyBodyAndCors) {
    // Paths match exactly: no prefix, no trailing slash, no case folding.
    for (std::string_view path :
         {"/", "/v1", "/health/", "/HEALTH", "/v1/models/x", "/v1/chat/completions/", "/stat"}) {
        SCOPED_TRACE(path);
        auto response = answer(state_, make_request("GET", std::string(path)));
        EXPECT_EQ(response.status, 404u);
        EXPECT_TRUE(response.body.empty());
        EXPECT_EQ(header_count(response.headers, "content-type"), 0u);
        expect_plain_cors(response);
    }
}

TEST_F(RouterTest, RefusedChatRequestsAreNotCountedAndCarryCors) {
    auto get = answer(state_, make_request("GET", "/v1/chat/completions"));
    EXPECT_EQ(get.status, 415u);
    EXPECT_EQ(get.body, "Expected request with `Content-Type: application/json`");
    expect_plain_cors(get);

    auto broken = answer(
        state_, make_request("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, "{]"));
    EXPECT_EQ(broken.status, 400u);
    expect_plain_cors(broken);

    auto stats = answer(state_, make_request("GET", "/stats"));
    EXPECT_NE(stats.body.find(R"("requests_processed":0,)"), std::string::npos) << stats.body;
}

}  // namespace
}  // namespace gatrix::server
