#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/metrics.hpp"

namespace gatrix::metrics {
namespace {

std::uint64_t completions(types::Route route, types::Intent intent, bool stream) {
    return global().chat_completions[route_slot(route)][intent_slot(intent)][stream ? 1 : 0][0].load();
}

TEST(RequestScope, RecordsOnceWhenTheLastHolderEnds) {
    Registry& r = global();
    const auto before = completions(types::Route::LocalOnly, types::Intent::Meta, false);
    const auto local_before = r.local_answers.load();
    const auto bytes_before = r.local_answer_request_bytes.load();
    const auto received_before = r.request_bytes_received.load();
    const auto timed_before = r.request_duration[route_slot(types::Route::LocalOnly)].count();
    {
        RequestScope scope(123, false);
        EXPECT_EQ(r.request_bytes_received.load(), received_before + 123);
        scope.routed(types::Route::LocalOnly, types::Intent::Meta);
        scope.answered_locally();
        RequestScope moved(std::move(scope));
        RequestScope moved_again(std::move(moved));
        EXPECT_EQ(completions(types::Route::LocalOnly, types::Intent::Meta, false), before);
    }
    EXPECT_EQ(completions(types::Route::LocalOnly, types::Intent::Meta, false), before + 1);
    EXPECT_EQ(r.local_answers.load(), local_before + 1);
    EXPECT_EQ(r.local_answer_request_bytes.load(), bytes_before + 123);
    EXPECT_EQ(r.request_duration[route_slot(types::Route::LocalOnly)].count(), timed_before + 1);
}

TEST(UpstreamCall, UnansweredCallIsAFailure) {
    Registry& r = global();
    const auto failures = r.upstream_call_failures.load();
    const auto sent = r.request_bytes_sent_upstream.load();
    const auto ok = r.upstream_responses[200].load();
    const auto heads = r.upstream_head_duration.count();
    { UpstreamCall call(50); }
    {
        UpstreamCall call(70);
        call.answered(200);
        call.answered(200);  // a second answer is not another response
    }
    EXPECT_EQ(r.upstream_call_failures.load(), failures + 1);
    EXPECT_EQ(r.request_bytes_sent_upstream.load(), sent + 120);
    EXPECT_EQ(r.upstream_responses[200].load(), ok + 1);
    EXPECT_EQ(r.upstream_head_duration.count(), heads + 1);
}

TEST(GaugeHold, CountsWhileHeldFromManyThreads) {
    Registry& r = global();
    const auto base = r.open_connections.load();
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([] {
                for (int i = 0; i < 10000; ++i) {
                    GaugeHold held(GaugeHold::Kind::OpenConnection);
                    GaugeHold moved(std::move(held));
                }
            });
        GaugeHold mine(GaugeHold::Kind::OpenConnection);
        for (auto& t : threads) t.join();
        EXPECT_EQ(r.open_connections.load(), base + 1);
    }
    EXPECT_EQ(r.open_connections.load(), base);
}

}  // namespace
}  // namespace gatrix::metrics
