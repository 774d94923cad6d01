#include "http/watch_delay.hpp"

#include <boost/asio/io_context.hpp>

#include "http/server_connection.hpp"

namespace gatrix::http::detail {

namespace asio = boost::asio;

asio::execution_context::id WatchDelay::id;

WatchDelay::WatchDelay(asio::execution_context& context)
    : asio::execution_context::service(context), timer_(static_cast<asio::io_context&>(context)) {}

WatchDelay* WatchDelay::of(const asio::any_io_executor& executor) {
    asio::io_context* loop = event_loop_of(executor);
    return loop ? &asio::use_service<WatchDelay>(*loop) : nullptr;
}

void WatchDelay::add(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    // Every entry waits as long, so the list stays in the order of the due times.
    entry.due = Clock::now() + WATCH_DELAY;
    entry.delay = this;
    entry.listed = true;
    entry.next = nullptr;
    entry.prev = last_;
    (last_ ? last_->next : first_) = &entry;
    last_ = &entry;
    if (!waiting_) wait_for_first();
}

void WatchDelay::remove(Entry& entry) noexcept {
    WatchDelay* delay = entry.delay;
    if (!delay) return;
    std::lock_guard lock(delay->mutex_);
    if (!entry.listed) return;  // fired meanwhile
    delay->unlink(entry);
    // With nothing left to arm, no wait is kept pending (it would keep the event loop busy).
    if (!delay->first_ && delay->waiting_) {
        delay->waiting_ = false;
        delay->timer_.cancel();
    }
}

void WatchDelay::shutdown() {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    while (first_) unlink(*first_);
    waiting_ = false;
    timer_.cancel();
}

void WatchDelay::unlink(Entry& entry) noexcept {
    (entry.prev ? entry.prev->next : first_) = entry.next;
    (entry.next ? entry.next->prev : last_) = entry.prev;
    entry.prev = entry.next = nullptr;
    entry.listed = false;
}

void WatchDelay::fire_due() {
    const auto now = Clock::now();
    while (first_ && first_->due <= now) {
        Entry& entry = *first_;
        unlink(entry);
        fire_delayed_watch(entry);
    }
    if (first_) wait_for_first();
}

void WatchDelay::wait_for_first() {
    waiting_ = true;
    timer_.expires_at(first_->due);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        // A cancelled wait has been replaced (or is no longer wanted): the state is not its own.
        if (ec == asio::error::operation_aborted) return;
        std::lock_guard lock(mutex_);
        waiting_ = false;
        if (!shut_down_) fire_due();
    });
}

}  // namespace gatrix::http::detail
