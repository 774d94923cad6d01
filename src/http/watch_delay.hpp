#pragma once
// Internal: client watches armed late. Watching an HTTP/1.1 client while its answer is worked
// out costs a read attempt on its socket; most answers are ready within a few milliseconds, long
// before a client that leaves could be served any better by noticing it. A watch is therefore
// armed only once its answer has taken WATCH_DELAY, by one timer per event loop for all its
// connections.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <mutex>

namespace gatrix::http::detail {

inline constexpr std::chrono::milliseconds WATCH_DELAY{20};

class WatchDelay final : public boost::asio::execution_context::service {
public:
    using Clock = std::chrono::steady_clock;

    // One per connection, inside the record of its watch. Once its delay has passed the entry
    // is unlisted and handed to fire_delayed_watch.
    struct Entry {
        Entry* prev = nullptr;
        Entry* next = nullptr;
        Clock::time_point due;
        // Set by the first add and never changed: read and written on the owner's executor only.
        WatchDelay* delay = nullptr;
        bool listed = false;  // under the delay's lock
    };

    static boost::asio::execution_context::id id;

    explicit WatchDelay(boost::asio::execution_context& context);

    // The delay of the event loop that runs `executor` (an io_context's, or a strand on one), or
    // null for other executors (whose watches are then armed at once).
    static WatchDelay* of(const boost::asio::any_io_executor& executor);

    // Lists `entry` to fire WATCH_DELAY from now. The entry must not be listed already.
    void add(Entry& entry);
    // Unlists `entry` when it is listed (it may have fired meanwhile). Thread-safe.
    static void remove(Entry& entry) noexcept;

private:
    void shutdown() override;
    void unlink(Entry& entry) noexcept;
    void fire_due();
    void wait_for_first();

    std::mutex mutex_;
    Entry* first_ = nullptr;
    Entry* last_ = nullptr;
    bool waiting_ = false;
    bool shut_down_ = false;
    boost::asio::steady_timer timer_;
};

// Implemented by the HTTP/1.1 session: arms the watch of `entry`. Called from the event loop's
// timer, under the delay's lock, so the entry's owner is alive (it unlists the entry before it
// goes); it must not list or unlist entries, and hands the arming over to the connection's own
// executor.
void fire_delayed_watch(WatchDelay::Entry& entry);

}  // namespace gatrix::http::detail
