// Who answers /v1/models: the local list by default, the upstream with `passthrough.models:
// upstream`, through both the quick road (answered at once) and the full one.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server/router.hpp"
#include "server_test_support.hpp"

namespace gatrix::server {
namespace {

using namespace testing;

// The response body is compared with this as a whole string, so key order and spacing count as
// much as the values. The id has to match the `llm.model` that each case sets below.
constexpr std::string_view LOCAL_LIST =
    R"({"data":[{"created":1700000000,"id":"my-model","object":"model","owned_by":"gatrix"}],"object":"list"})";

// Picks the branch of checks for a case. Only `Local` is also expected from `answer_at_once`; the
// other two must get past it and be settled by `route`.
enum class Answer { Local, Relayed, NotFound };

TEST(ModelsRoute, TheSettingDecidesWhetherTheUpstreamAnswers) {
    // 203 tells the upstream's answer apart from any Gatrix could give itself.
    FakeServer upstream(upstream_answering([](const ReceivedRequest&) {
        return Script{{upstream_response(203, R"({"object":"list","data":[]})")}};
    }));
    struct Case {
        std::string_view models;
        bool other_paths;
        std::string_view method;
        std::string_view target;
        Answer answer;
    };
    const Case cases[] = {
        {"local", false, "GET", "/v1/models", Answer::Local},
        {"local", false, "POST", "/v1/models", Answer::Local},
        {"local", false, "GET", "/v1/models/gpt-x", Answer::NotFound},
        // Without the setting, a model's entry is one more of the other paths.
        {"local", true, "GET", "/v1/models/gpt-x", Answer::Relayed},
        {"local", true, "GET", "/v1/models", Answer::Local},
        {"upstream", false, "GET", "/v1/models", Answer::Relayed},
        {"upstream", false, "GET", "/v1/models?limit=2", Answer::Relayed},
        {"upstream", false, "GET", "/v1/models/gpt-x", Answer::Relayed},
        {"upstream", false, "DELETE", "/v1/models/ft:gpt-x:org", Answer::Relayed},
        {"upstream", true, "GET", "/v1/models", Answer::Relayed},
        // Only that path and what lies below it; other paths keep following `other-paths`.
        {"upstream", false, "GET", "/v1/modelsx", Answer::NotFound},
        {"upstream", false, "GET", "/v1/files", Answer::NotFound},
        {"upstream", false, "GET", "/v1/model", Answer::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} other-paths={} {} {}", c.models, c.other_paths, c.method, c.target));
        auto config = test_config(upstream.url("/v1"));
        config.llm.model = "my-model";
        config.passthrough.models = std::string(c.models);
        config.passthrough.other_paths = c.other_paths;
        const auto state = make_state(config);
        // One fake upstream serves all the cases and its record of requests keeps growing, so each
        // case measures the difference: a relayed request adds exactly one entry, the others add
        // none.
        const std::size_t seen_before = upstream.requests().size();

        http::Request request = make_request(std::string(c.method), std::string(c.target));
        // The path is the target without its query: `/v1/models?limit=2` is cut at index 10 to
        // `/v1/models`. With no `?`, `find` returns `npos` and `substr` keeps the whole target.
        request.path = std::string(c.target.substr(0, c.target.find('?')));
        // The quick road has to be tried first, because the call to `route` below moves the
        // request away.
        const auto at_once = answer_at_once(*state, request);
        EXPECT_EQ(at_once.has_value(), c.answer == Answer::Local);
        const http::Response response = run(route(state, std::move(request)));

        const auto seen = upstream.requests();
        switch (c.answer) {
            case Answer::Local:
                EXPECT_EQ(response.status, 200u);
                EXPECT_EQ(response.body, LOCAL_LIST);
                // The `EXPECT_EQ` on `at_once` does not stop the test when it fails, so the
                // optional may still be empty here and must not be dereferenced unchecked.
                if (at_once) {
                    EXPECT_EQ(at_once->body, LOCAL_LIST);
                }
                EXPECT_EQ(seen.size(), seen_before);
                break;
            case Answer::Relayed:
                EXPECT_EQ(response.status, 203u);
                EXPECT_NE(response.stream, nullptr);
                // An assertion that ends the test, since `seen.back()` below is undefined on an
                // empty vector.
                ASSERT_EQ(seen.size(), seen_before + 1);
                // The upstream must get the method and the full target, query included. The base
                // URL already ends in `/v1`, and that part must not appear twice.
                EXPECT_TRUE(
                    seen.back().head.starts_with(fmt::format("{} {} HTTP/1.1\r\n", c.method, c.target)))
                    << seen.back().head;
                break;
            case Answer::NotFound:
                EXPECT_EQ(response.status, 404u);
                EXPECT_EQ(seen.size(), seen_before);
                break;
        }
        // Outside the switch on purpose: local, relayed and 404 answers must all carry the header.
        EXPECT_EQ(testkit::header_value(response.headers, "access-control-allow-origin"), "*");
    }
}

}  // namespace
}  // namespace gatrix::server
