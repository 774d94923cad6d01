// The semaphore behind the caps on outgoing calls, across io_contexts run by threads of their own.

#include "http/semaphore.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace gatrix::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = Semaphore::Clock;

TEST(Semaphore, NeverMorePermitsOutThanItHasAcrossThreads) {
    constexpr int CONTEXTS = 4;
    constexpr int TASKS_EACH = 50;
    constexpr std::size_t PERMITS = 3;
    auto semaphore = std::make_shared<Semaphore>(PERMITS);
    std::atomic<int> holding = 0;
    std::atomic<int> most = 0;
    std::atomic<int> granted = 0;

    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<std::future<void>> done;
    for (int c = 0; c < CONTEXTS; ++c) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        for (int t = 0; t < TASKS_EACH; ++t) {
            done.push_back(asio::co_spawn(
                *contexts.back(),
                [&]() -> asio::awaitable<void> {
                    auto permit = co_await semaphore->acquire(Clock::now() + 20s);
                    if (!permit) co_return;
                    ++granted;
                    const int now = ++holding;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    // Held across a turn of the loop: the other callers on it try meanwhile.
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                    --holding;
                },
                asio::use_future));
        }
    }
    std::vector<std::thread> threads;
    for (auto& io : contexts) threads.emplace_back([&io = *io] { io.run(); });
    for (auto& t : threads) t.join();
    for (auto& f : done) f.get();

    EXPECT_EQ(granted.load(), CONTEXTS * TASKS_EACH);
    EXPECT_LE(most.load(), static_cast<int>(PERMITS));
    EXPECT_EQ(semaphore->available(), PERMITS);
    EXPECT_EQ(semaphore->waiting(), 0u);
}

TEST(Semaphore, AWaitEndsAtItsDeadlineOrAtOnceWhenTheLineIsFull) {
    auto semaphore = std::make_shared<Semaphore>(1);
    asio::io_context io;
    auto outcome = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto held = co_await semaphore->acquire(Clock::now() + 1s);
            EXPECT_TRUE(held.has_value());

            auto start = Clock::now();
            auto late = co_await semaphore->acquire(Clock::now() + 100ms);
            EXPECT_FALSE(late.has_value());
            EXPECT_GE(Clock::now() - start, 90ms);

            // One waiter allowed: while it waits, the next caller is refused at once.
            auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(
                executor,
                [&]() -> asio::awaitable<void> {
                    auto got = co_await semaphore->acquire(Clock::now() + 5s);
                    EXPECT_TRUE(got.has_value());
                },
                asio::detached);
            // The waiter's coroutine runs, and queues, once this one yields the loop to it.
            for (int turn = 0; turn < 100 && semaphore->waiting() == 0; ++turn)
                co_await asio::post(executor, asio::use_awaitable);
            EXPECT_EQ(semaphore->waiting(), 1u);
            start = Clock::now();
            auto refused = co_await semaphore->acquire(Clock::now() + 5s, /*max_waiting=*/1);
            EXPECT_FALSE(refused.has_value());
            EXPECT_LT(Clock::now() - start, 50ms);
            held->reset();  // goes straight to the waiter
            EXPECT_EQ(semaphore->available(), 0u);
        },
        asio::use_future);
    io.run();
    outcome.get();
    EXPECT_EQ(semaphore->available(), 1u);
    EXPECT_EQ(semaphore->waiting(), 0u);
}

TEST(Semaphore, ACancelledWaiterLeavesTheLine) {
    auto semaphore = std::make_shared<Semaphore>(1);
    asio::io_context io;
    auto outcome = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto held = co_await semaphore->acquire(Clock::now() + 1s);
            auto executor = co_await asio::this_coro::executor;
            asio::steady_timer gone(executor, 50ms);
            const auto start = Clock::now();
            auto [order, error, permit, ec] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, semaphore->acquire(Clock::now() + 5s), asio::deferred),
                    gone.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)error;
            (void)ec;
            EXPECT_EQ(order[0], 1u);
            EXPECT_FALSE(permit.has_value());
            EXPECT_LT(Clock::now() - start, 1s);
            EXPECT_EQ(semaphore->waiting(), 0u);
        },
        asio::use_future);
    io.run();
    outcome.get();
    EXPECT_EQ(semaphore->available(), 1u);
}

}  // namespace
}  // namespace gatrix::http
