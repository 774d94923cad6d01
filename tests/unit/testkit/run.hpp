#pragma once
// Running asynchronous code to completion in a test: one way for every test, on the test's own
// event loop or on the loop that the tests share.

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <concepts>
#include <future>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace gatrix::testkit {

namespace asio = boost::asio;

// The loop shared by the tests that bring none of their own. It is never destroyed: the HTTP
// client keeps idle connections bound to it in its pool, and they must not outlive their loop
// when a client is destroyed later.
inline asio::io_context& shared_loop() {
    static auto* io = new asio::io_context(1);
    return *io;
}

namespace detail {

template <class T>
struct awaitable_value;
template <class T>
struct awaitable_value<asio::awaitable<T>> {
    using type = T;
};

template <class T>
asio::awaitable<T> as_awaitable(asio::awaitable<T> task) {
    return task;
}
// A callable that makes the coroutine: it is kept alive here until the coroutine ends, so a
// lambda coroutine may use its captures throughout.
template <std::invocable F>
auto as_awaitable(F body) -> std::invoke_result_t<F&> {
    co_return co_await body();
}

}  // namespace detail

// Runs `task` (an awaitable, or a callable that makes one) on `io` until it has ended and returns
// its result; other work left on the loop neither keeps the call waiting nor is lost. When the
// task has not ended within `limit`, fails the calling test and throws.
template <class Task>
auto run(asio::io_context& io, Task&& task, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto awaitable = detail::as_awaitable(std::forward<Task>(task));
    using T = typename detail::awaitable_value<decltype(awaitable)>::type;
    std::future<T> future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() >= until) {
            ADD_FAILURE() << "the test's task did not end within " << limit.count() << "s";
            throw std::runtime_error("the test's task did not end in time");
        }
        if (io.stopped()) io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
    }
    return future.get();
}

// run on the shared loop.
template <class Task>
auto run(Task&& task, std::chrono::seconds limit = std::chrono::seconds(10)) {
    return run(shared_loop(), std::forward<Task>(task), limit);
}

// Runs `task` and cancels it once `after` has passed, as a request is cancelled when its client
// leaves. True when the task was still running then. (A named coroutine: g++ 12 fails on this
// inside a lambda.)
template <typename T>
asio::awaitable<bool> abandon_after(asio::awaitable<T> task, std::chrono::milliseconds after) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, after);
    auto [order, failure, result, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(task), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)failure;
    (void)result;
    (void)timer_error;
    co_return order[0] == 1;
}

}  // namespace gatrix::testkit
