#pragma once
// Semaphore: a fixed number of permits shared by coroutines on any io_context and any thread.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace gatrix::http {

// Permits are taken in arrival order. The mutex guards a counter and a queue of waiters for a
// few instructions and is never held across a suspension; a waiter sleeps on a timer of its own
// executor, and a release wakes it there. Thread-safe; create it with std::make_shared, since
// every permit keeps its semaphore alive.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t NO_LIMIT = static_cast<std::size_t>(-1);

    explicit Semaphore(std::size_t permits) : available_(permits) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // One permit, given back when destroyed (or reset). Move-only.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        ~Permit() { reset(); }
        void reset() noexcept;

    private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
        std::shared_ptr<Semaphore> owner_;
    };

    // Takes a permit, waiting for one until `deadline`. Does not wait at all (nullopt at once)
    // when `max_waiting` callers are already waiting. Nullopt also when the deadline passes or
    // the calling coroutine is cancelled first; the caller tells these apart by the clock and its
    // cancellation state. Never throws for either.
    boost::asio::awaitable<std::optional<Permit>> acquire(Clock::time_point deadline,
                                                          std::size_t max_waiting = NO_LIMIT);

    // A permit now, if one is free and nobody waits: what `acquire` does first, without a
    // coroutine.
    std::optional<Permit> try_acquire();

    // Free permits and waiting callers at this instant (for tests and diagnostics).
    std::size_t available() const;
    std::size_t waiting() const;

private:
    struct Waiter;
    void release() noexcept;
    // Under the lock: a permit now, if one is free and nobody waits before us.
    std::optional<Permit> try_take_locked();

    mutable std::mutex mutex_;
    std::size_t available_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace gatrix::http
