#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "metrics/histogram.hpp"
#include "metrics/registry.hpp"
#include "types/intent.hpp"

namespace gatrix::metrics {
namespace {

using namespace std::chrono_literals;

// Sample lines of an exposition: series (name with labels) -> value text.
std::map<std::string, std::string> samples(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.starts_with('#')) continue;
        const auto space = line.rfind(' ');
        out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

std::string render(const Registry& registry) {
    std::string out;
    registry.render(out);
    return out;
}

TEST(Histogram, BucketsAreCumulativeAndEndInInf) {
    static constexpr std::array<double, 3> bounds = {0.01, 0.1, 1};
    Histogram h(bounds);
    h.observe(5ms);         // first bucket
    h.observe(10ms);        // on the bound: still the first bucket (le is inclusive)
    h.observe(500ms);       // third
    h.observe(3s);          // only +Inf
    h.observe_seconds(-1);  // a clock fault counts as zero
    std::string out;
    h.render(out, "x_seconds", "route=\"cached\"");
    const auto s = samples(out);
    EXPECT_EQ(s.at("x_seconds_bucket{route=\"cached\",le=\"0.01\"}"), "3");
    EXPECT_EQ(s.at("x_seconds_bucket{route=\"cached\",le=\"0.1\"}"), "3");
    EXPECT_EQ(s.at("x_seconds_bucket{route=\"cached\",le=\"1\"}"), "4");
    EXPECT_EQ(s.at("x_seconds_bucket{route=\"cached\",le=\"+Inf\"}"), "5");
    EXPECT_EQ(s.at("x_seconds_count{route=\"cached\"}"), "5");
    EXPECT_DOUBLE_EQ(std::stod(s.at("x_seconds_sum{route=\"cached\"}")), 3.515);
    EXPECT_EQ(h.count(), 5u);

    std::string unlabelled;
    h.render(unlabelled, "y_seconds", "");
    EXPECT_TRUE(samples(unlabelled).contains("y_seconds_bucket{le=\"+Inf\"}"));
    EXPECT_TRUE(samples(unlabelled).contains("y_seconds_sum"));
}

TEST(Registry, EveryFamilyHasHelpAndTypeAndCountsShow) {
    Registry r;
    r.chat_completions[route_slot(types::Route::LocalOnly)][intent_slot(types::Intent::Shell)][0][0] += 2;
    r.chat_completions[route_slot(std::nullopt)][intent_slot(types::Intent::Unknown)][1][2] += 1;
    r.refused_requests[status_slot(415)] += 1;
    r.upstream_responses[status_slot(200)] += 3;
    r.request_bytes_received = 1000;
    r.request_bytes_sent_upstream = 600;
    r.request_duration[route_slot(types::Route::RemoteOnly)].observe(2s);

    const std::string text = render(r);
    const auto s = samples(text);
    EXPECT_EQ(s.at("gatrix_chat_completions_total{route=\"local_only\",intent=\"SHELL\",stream=\"false\","
                   "protocol=\"chat\"}"),
              "2");
    EXPECT_EQ(s.at("gatrix_chat_completions_total{route=\"none\",intent=\"UNKNOWN\",stream=\"true\",protocol="
                   "\"messages\"}"),
              "1");
    EXPECT_EQ(s.at("gatrix_refused_requests_total{status=\"415\"}"), "1");
    EXPECT_EQ(s.at("gatrix_upstream_responses_total{status=\"200\"}"), "3");
    EXPECT_EQ(s.at("gatrix_estimated_tokens_saved_total"), "100");  // (1000 - 600) / 4
    EXPECT_EQ(s.at("gatrix_request_duration_seconds_count{route=\"remote_only\"}"), "1");
    // Routes that saw no request have no duration series; the classification labels are all shown.
    EXPECT_FALSE(s.contains("gatrix_request_duration_seconds_count{route=\"cached\"}"));
    EXPECT_EQ(s.at("gatrix_classifications_total{source=\"keywords\"}"), "0");
    EXPECT_EQ(s.at("gatrix_llm_classification_failures_total{kind=\"decode\"}"), "0");

    // Each sample's family has exactly one HELP and one TYPE line, before its samples.
    std::set<std::string> helped, typed;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first, second, name;
        words >> first;
        if (first == "#") {
            words >> second >> name;
            auto& seen = second == "HELP" ? helped : typed;
            EXPECT_TRUE(seen.insert(name).second) << "repeated: " << line;
            continue;
        }
        std::string family = first.substr(0, first.find('{'));
        for (std::string_view suffix : {"_bucket", "_sum", "_count"})
            if (family.ends_with(suffix) && !typed.contains(family))
                family.resize(family.size() - suffix.size());
        EXPECT_TRUE(helped.contains(family) && typed.contains(family)) << line;
    }
    EXPECT_EQ(helped, typed);
}

TEST(Registry, TokensSavedNeverGoBackwards) {
    Registry r;
    r.request_bytes_received = 800;
    EXPECT_EQ(samples(render(r)).at("gatrix_estimated_tokens_saved_total"), "200");
    // An upstream body counted before its request's bytes were: the figure holds.
    r.request_bytes_sent_upstream = 500;
    EXPECT_EQ(samples(render(r)).at("gatrix_estimated_tokens_saved_total"), "200");
    r.request_bytes_received = 1700;
    EXPECT_EQ(samples(render(r)).at("gatrix_estimated_tokens_saved_total"), "300");
}

// Label values never come from request text: whatever a client or the local LLM names as
// intent, or whatever status arrives, the set of series that can exist stays the same.
TEST(Registry, OutsideValuesCannotCreateSeries) {
    Registry r;
    const char* names[] = {"SHELL", "shell", "Bogus", "", "SIMPLE CODE", "UNKNOWN\"}", "{le=\"1\"}", "\xff"};
    for (const char* name : names) {
        const types::Intent intent = types::intent_from_str(name);
        r.chat_completions[NO_ROUTE][intent_slot(intent)][0][0] += 1;
    }
    for (unsigned status : {0u, 42u, 99u, 200u, 599u, 600u, 70000u})
        r.upstream_responses[status_slot(status)] += 1;

    const auto s = samples(render(r));
    std::set<std::string> intents;
    for (const auto& [series, value] : s) {
        if (!series.starts_with("gatrix_chat_completions_total{")) continue;
        const auto at = series.find("intent=\"") + 8;
        intents.insert(series.substr(at, series.find('"', at) - at));
    }
    EXPECT_EQ(intents, (std::set<std::string>{"SHELL", "UNKNOWN"}));
    EXPECT_EQ(s.at("gatrix_chat_completions_total{route=\"none\",intent=\"UNKNOWN\",stream=\"false\","
                   "protocol=\"chat\"}"),
              "6");
    EXPECT_EQ(s.at("gatrix_upstream_responses_total{status=\"other\"}"), "5");
    EXPECT_EQ(s.at("gatrix_upstream_responses_total{status=\"200\"}"), "1");
    EXPECT_EQ(s.at("gatrix_upstream_responses_total{status=\"599\"}"), "1");

    // An intent value outside the enumeration (a cast from a bad number) lands on UNKNOWN too.
    EXPECT_EQ(intent_slot(static_cast<types::Intent>(77)), intent_slot(types::Intent::Unknown));
    EXPECT_EQ(route_slot(static_cast<types::Route>(9)), NO_ROUTE);
}

}  // namespace
}  // namespace gatrix::metrics
