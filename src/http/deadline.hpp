#pragma once
// Internal to src/http: the deadlines of the connections of one event loop, server and client
// side, kept in one min-heap under one timer. A connection holds an entry (no timer, no pending
// wait, no allocation of its own); the loop's timer waits for the earliest entry only.
//
// Contract:
// - Everything here runs on the entry's event loop (an io_context run by one thread, the way the
//   program runs them); nothing is thread-safe beyond that, except ManualClock.
// - A callback runs on the loop, from the loop's timer, never inside `arm_at` or `cancel`. Entries
//   fire in the order of their due times (those due at the same instant in no set order); each
//   fires once per arming, and is disarmed when its callback runs.
// - A callback may arm, re-arm or cancel any entry (its own included) and may destroy the owner
//   of any entry (its own included). An entry armed from a callback for a time already passed
//   may fire in the same pass; a pass is bounded, so the loop's other work always gets a turn.
// - An entry lives inside its owner and must not be moved while armed; its destructor cancels it.
//   It must not outlive its event loop's io_context, though it may be destroyed while that
//   io_context shuts down (its handlers going): once the loop has shut down nothing fires, and
//   arming does nothing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace gatrix::http::detail {

class ManualClock;

// The time every deadline of the transport is measured in: the steady clock, or a ManualClock
// while a test has one installed. Its time points are the steady clock's.
struct DeadlineClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

// A clock that moves only when told, for tests: while installed, every loop's deadlines read it,
// and advancing it makes each loop fire what has come due, on the loop's own thread (so the test
// then awaits what the firing does, without sleeping). Install it before any deadline is armed,
// and only one at a time. Thread-safe.
class ManualClock {
public:
    // Starts at the steady clock's present and takes the place of the steady clock.
    ManualClock();
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    DeadlineClock::time_point now() const noexcept {
        return DeadlineClock::time_point(DeadlineClock::duration(ticks_.load(std::memory_order_acquire)));
    }
    // Moves the time on, then asks every event loop to fire its due deadlines (posted: they fire
    // once each loop runs).
    void advance(DeadlineClock::duration by);

private:
    std::atomic<DeadlineClock::rep> ticks_;
};

class DeadlineService;

// One deadline: a time and what to do at it. Lives inside its owner; see the contract above.
class Deadline {
public:
    using Clock = DeadlineClock;
    // Runs when the deadline has passed, with the entry (disarmed by then).
    using Fire = void (*)(Deadline&);

    Deadline(DeadlineService& service, Fire fire) noexcept : service_(&service), fire_(fire) {}
    // The entry of the event loop that runs `executor` (see DeadlineService::of).
    Deadline(const boost::asio::any_io_executor& executor, Fire fire);
    ~Deadline() { cancel(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Fires at `due` (or soon after). A later time than the one the entry is filed under only
    // writes the time, since keep-alive traffic re-arms on every request: the entry is filed
    // anew when its old time comes. `time_point::max()` is no deadline, and takes the entry off
    // lazily the same way.
    void arm_at(Clock::time_point due);
    void arm_after(Clock::duration within) { arm_at(Clock::now() + within); }
    // Takes the entry off at once; it does not fire. With nothing left to watch, the loop's timer
    // keeps no wait pending.
    void cancel() noexcept;

    bool armed() const noexcept { return index_ != UNFILED && due_ != Clock::time_point::max(); }
    // When it fires; `time_point::max()` when it is not armed.
    Clock::time_point due() const noexcept { return index_ != UNFILED ? due_ : Clock::time_point::max(); }

private:
    friend class DeadlineService;
    static constexpr std::uint32_t UNFILED = UINT32_MAX;

    DeadlineService* service_;
    Fire fire_;
    Clock::time_point filed_{};  // the heap's key; never later than `due_`
    Clock::time_point due_ = Clock::time_point::max();
    std::uint32_t index_ = UNFILED;  // in the heap
};

// The deadlines of one event loop (an io_context service).
class DeadlineService final : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit DeadlineService(boost::asio::execution_context& context);
    ~DeadlineService() override;

    // The service of the io_context that runs `executor`. Throws std::invalid_argument for an
    // executor of any other kind of context.
    static DeadlineService& of(const boost::asio::any_io_executor& executor);

    // Fires what has come due; what a ManualClock's advance posts. On the loop only.
    void fire_due();
    // How many entries are filed (armed, or disarmed and not yet taken off).
    std::size_t filed() const noexcept { return heap_.size(); }

private:
    friend class Deadline;
    friend class ManualClock;

    void shutdown() override;
    void file(Deadline& entry);
    void take_off(Deadline& entry) noexcept;
    void sift_up(std::uint32_t at) noexcept;
    void sift_down(std::uint32_t at) noexcept;
    void place(Deadline& entry, std::uint32_t at) noexcept {
        heap_[at] = &entry;
        entry.index_ = at;
    }
    // Makes the timer wait for the first entry, or not at all.
    void schedule();

    std::vector<Deadline*> heap_;
    boost::asio::steady_timer timer_;
    bool waiting_ = false;
    bool shut_down_ = false;
};

}  // namespace gatrix::http::detail
