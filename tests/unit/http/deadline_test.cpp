// The event loop's deadlines, driven by a manual clock: nothing here sleeps.

#include "http/deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace gatrix::http::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An entry that notes its firing in a shared log, then does what the test asks.
struct Probe : Deadline {
    Probe(asio::io_context& io, std::vector<int>& log, int name)
        : Deadline(io.get_executor(), &fired), log(&log), name(name) {}
    static void fired(Deadline& entry) {
        auto& probe = static_cast<Probe&>(entry);
        probe.log->push_back(probe.name);
        // A copy: the callback may destroy the probe, and the function with it.
        if (auto then = probe.then) then(probe);
    }
    std::vector<int>* log;
    int name;
    std::function<void(Probe&)> then;
};

class Deadlines : public ::testing::Test {
protected:
    // Runs what is ready on the loop: the passes an advance posts, a wait already due.
    void run_ready() {
        io.restart();
        while (io.poll() > 0) {
        }
    }
    void advance(DeadlineClock::duration by) {
        clock.advance(by);
        run_ready();
    }
    DeadlineClock::time_point at(DeadlineClock::duration from_start) const { return start + from_start; }
    std::size_t filed() { return asio::use_service<DeadlineService>(io).filed(); }

    ManualClock clock;
    const DeadlineClock::time_point start = DeadlineClock::now();
    asio::io_context io{1};
    std::vector<int> log;
};

TEST_F(Deadlines, EntriesFireInTheOrderOfTheirTimesAndNotBefore) {
    EXPECT_EQ(DeadlineClock::now(), clock.now());
    Probe a(io, log, 1), b(io, log, 2), c(io, log, 3), d(io, log, 4);
    c.arm_at(at(30ms));
    a.arm_at(at(10ms));
    d.arm_at(at(40ms));
    b.arm_at(at(20ms));
    EXPECT_TRUE(a.armed());
    EXPECT_EQ(a.due(), at(10ms));
    struct Step {
        std::chrono::milliseconds by;
        std::vector<int> fired;
    };
    const Step steps[] = {
        {9ms, {}}, {1ms, {1}}, {15ms, {1, 2}}, {25ms, {1, 2, 3, 4}}, {100ms, {1, 2, 3, 4}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.by.count());
        advance(step.by);
        EXPECT_EQ(log, step.fired);
    }
    EXPECT_FALSE(a.armed());
    EXPECT_EQ(a.due(), DeadlineClock::time_point::max());
    EXPECT_EQ(filed(), 0u);
}

TEST_F(Deadlines, APassedTimeFiresFromTheLoopNotFromTheArming) {
    Probe a(io, log, 1);
    a.arm_at(at(0ms) - 1ms);
    EXPECT_TRUE(log.empty());
    run_ready();
    EXPECT_EQ(log, std::vector<int>{1});
}

TEST_F(Deadlines, ReArmingMovesTheDeadlineEitherWay) {
    Probe later(io, log, 1), earlier(io, log, 2), off(io, log, 3);
    later.arm_at(at(10ms));
    earlier.arm_at(at(50ms));
    off.arm_at(at(10ms));
    // As keep-alive traffic does: many later times, then the last one counts.
    for (auto t = 11ms; t <= 40ms; ++t) later.arm_at(at(t));
    earlier.arm_at(at(20ms));
    off.arm_at(DeadlineClock::time_point::max());
    EXPECT_EQ(later.due(), at(40ms));
    EXPECT_FALSE(off.armed());
    advance(10ms);
    EXPECT_TRUE(log.empty());
    advance(10ms);
    EXPECT_EQ(log, std::vector<int>{2});
    advance(20ms);
    EXPECT_EQ(log, (std::vector<int>{2, 1}));
    advance(100ms);
    EXPECT_EQ(log, (std::vector<int>{2, 1}));
    EXPECT_EQ(filed(), 0u);
}

TEST_F(Deadlines, ACancelledOrDestroyedEntryNeverFires) {
    Probe cancelled(io, log, 1), kept(io, log, 2);
    auto destroyed = std::make_unique<Probe>(io, log, 3);
    cancelled.arm_at(at(10ms));
    kept.arm_at(at(10ms));
    destroyed->arm_at(at(10ms));
    cancelled.cancel();
    destroyed.reset();
    EXPECT_EQ(filed(), 1u);
    advance(10ms);
    EXPECT_EQ(log, std::vector<int>{2});
    cancelled.cancel();  // again, and unarmed: nothing happens
}

TEST_F(Deadlines, ACallbackMayCancelReArmOrDestroyEntries) {
    // Two entries due together, each cancelling the other: whichever goes first, one fires.
    Probe x(io, log, 1), y(io, log, 2);
    x.then = [&](Probe&) { y.cancel(); };
    y.then = [&](Probe&) { x.cancel(); };
    x.arm_at(at(10ms));
    y.arm_at(at(10ms));
    // One that re-arms itself twice, one that destroys itself, one that destroys another.
    Probe again(io, log, 3);
    int rounds = 0;
    again.then = [&](Probe& self) {
        if (++rounds < 3) self.arm_at(DeadlineClock::now() + 5ms);
    };
    again.arm_at(at(10ms));
    auto self_destroyed = std::make_unique<Probe>(io, log, 4);
    self_destroyed->then = [&](Probe&) { self_destroyed.reset(); };
    self_destroyed->arm_at(at(10ms));
    auto victim = std::make_unique<Probe>(io, log, 5);
    victim->arm_at(at(10ms));
    Probe killer(io, log, 6);
    killer.then = [&](Probe&) { victim.reset(); };
    killer.arm_at(at(5ms));

    advance(5ms);
    EXPECT_EQ(log, std::vector<int>{6});
    EXPECT_EQ(victim, nullptr);
    advance(5ms);
    EXPECT_EQ(self_destroyed, nullptr);
    EXPECT_EQ(std::count(log.begin(), log.end(), 1) + std::count(log.begin(), log.end(), 2), 1);
    advance(5ms);
    advance(5ms);
    advance(5ms);
    EXPECT_EQ(std::count(log.begin(), log.end(), 3), 3);
    EXPECT_EQ(std::count(log.begin(), log.end(), 5), 0);
    EXPECT_EQ(filed(), 0u);
}

// Many entries armed, re-armed and cancelled at random fire exactly as a plain ordered model of
// the same deadlines says.
TEST_F(Deadlines, ManyEntriesFollowAnOrderedModel) {
    constexpr int ENTRIES = 2000;
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < ENTRIES; ++i) probes.push_back(std::make_unique<Probe>(io, log, i));
    std::map<int, DeadlineClock::time_point> model;  // entry -> due
    std::mt19937 random(20240611);
    auto elapsed = 0ms;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        for (int change = 0; change < 400; ++change) {
            const int i = static_cast<int>(random() % ENTRIES);
            if (random() % 5 == 0) {
                probes[i]->cancel();
                model.erase(i);
            } else {
                const auto due = at(elapsed + std::chrono::milliseconds(random() % 200));
                probes[i]->arm_at(due);
                model[i] = due;
            }
        }
        elapsed += std::chrono::milliseconds(random() % 40);
        const auto now = at(elapsed);
        const auto due_of = model;
        log.clear();
        clock.advance(now - DeadlineClock::now());
        run_ready();
        std::vector<int> expected;
        for (auto it = model.begin(); it != model.end();) {
            if (it->second <= now) {
                expected.push_back(it->first);
                it = model.erase(it);
            } else {
                ++it;
            }
        }
        // In order of due time: check the order, then the set.
        for (std::size_t k = 1; k < log.size(); ++k) ASSERT_LE(due_of.at(log[k - 1]), due_of.at(log[k]));
        std::vector<int> fired = log;
        std::sort(fired.begin(), fired.end());
        ASSERT_EQ(fired, expected);
        for (const auto& [i, due] : model) ASSERT_EQ(probes[i]->due(), due);
    }
}

// Entries still armed when the loop shuts down never fire, and go with the loop's handlers;
// advancing the clock afterwards reaches no loop that has gone.
TEST(DeadlineLoop, ShutsDownWithEntriesArmed) {
    ManualClock clock;
    std::vector<int> log;
    {
        asio::io_context io{1};
        auto held = std::make_shared<Probe>(io, log, 1);
        held->arm_at(DeadlineClock::now() + 10ms);
        Probe on_stack(io, log, 2);
        on_stack.arm_at(DeadlineClock::now() + 10ms);
        // A handler that never runs owns the first entry; it goes while the loop shuts down.
        asio::post(io, [held] {});
        held.reset();
        clock.advance(5ms);  // its pass is posted and never runs
        on_stack.cancel();
    }
    clock.advance(1s);
    EXPECT_TRUE(log.empty());
}

// On the steady clock the loop's one timer fires the entries (an earlier time shortens its
// wait), then holds no work: the loop's run returns.
TEST(DeadlineLoop, SteadyClockFiresThroughTheLoopsTimer) {
    asio::io_context io{1};
    std::vector<int> log;
    Probe a(io, log, 1), b(io, log, 2), never(io, log, 3);
    const auto now = DeadlineClock::now();
    for (Probe* p : {&never, &a, &b}) p->arm_at(now + std::chrono::hours(1));
    b.arm_at(now + 2ms);
    a.arm_at(now + 1ms);
    never.cancel();
    io.run_for(10s);
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
    EXPECT_GE(DeadlineClock::now(), now + 2ms);
}

}  // namespace
}  // namespace gatrix::http::detail
