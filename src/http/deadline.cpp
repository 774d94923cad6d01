#include "http/deadline.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace gatrix::http::detail {

namespace asio = boost::asio;

namespace {

constinit std::atomic<ManualClock*> installed_clock{nullptr};

// Every live service, so that a manual clock's advance reaches each loop. Touched only when a
// loop starts or ends its service and when a test advances its clock.
struct Services {
    std::mutex mutex;
    std::vector<DeadlineService*> all;
};

Services& services() {
    static auto* const registry = new Services;  // never destroyed: loops may end at exit
    return *registry;
}

void forget(DeadlineService* service) {
    Services& registry = services();
    std::lock_guard lock(registry.mutex);
    std::erase(registry.all, service);
}

}  // namespace

DeadlineClock::time_point DeadlineClock::now() noexcept {
    // An atomic load costs what a plain one does; the steady clock is read through the vDSO.
    if (const ManualClock* manual = installed_clock.load(std::memory_order_acquire)) return manual->now();
    return std::chrono::steady_clock::now();
}

ManualClock::ManualClock() : ticks_(std::chrono::steady_clock::now().time_since_epoch().count()) {
    ManualClock* none = nullptr;
    if (!installed_clock.compare_exchange_strong(none, this, std::memory_order_acq_rel))
        throw std::logic_error("a manual clock is installed already");
}

ManualClock::~ManualClock() {
    installed_clock.store(nullptr, std::memory_order_release);
}

void ManualClock::advance(DeadlineClock::duration by) {
    ticks_.fetch_add(by.count(), std::memory_order_acq_rel);
    Services& registry = services();
    std::lock_guard lock(registry.mutex);
    // A service leaves the registry as its loop shuts down, before the loop's queue goes: a pass
    // posted here either runs on a live loop or is dropped with the queue.
    for (DeadlineService* service : registry.all)
        asio::post(service->timer_.get_executor(), [service] { service->fire_due(); });
}

Deadline::Deadline(const asio::any_io_executor& executor, Fire fire)
    : service_(&DeadlineService::of(executor)), fire_(fire) {}

void Deadline::arm_at(Clock::time_point due) {
    DeadlineService& service = *service_;
    if (service.shut_down_) return;
    due_ = due;
    if (index_ == UNFILED) {
        if (due == Clock::time_point::max()) return;
        filed_ = due;
        service.file(*this);
        return;
    }
    // A later time waits until the entry comes up under the one it is filed under.
    if (due >= filed_) return;
    filed_ = due;
    service.sift_up(index_);
    if (index_ == 0) service.schedule();
}

void Deadline::cancel() noexcept {
    if (index_ == UNFILED) return;
    due_ = Clock::time_point::max();
    service_->take_off(*this);
    if (service_->heap_.empty()) service_->schedule();
}

asio::execution_context::id DeadlineService::id;

DeadlineService::DeadlineService(asio::execution_context& context)
    : asio::execution_context::service(context), timer_(static_cast<asio::io_context&>(context)) {
    Services& registry = services();
    std::lock_guard lock(registry.mutex);
    registry.all.push_back(this);
}

DeadlineService::~DeadlineService() {
    forget(this);
}

DeadlineService& DeadlineService::of(const asio::any_io_executor& executor) {
    // The timer needs an io_context; every event loop of the program is one.
    const auto* loop = executor.target<asio::io_context::executor_type>();
    if (!loop) throw std::invalid_argument("deadlines are kept by an io_context");
    return asio::use_service<DeadlineService>(loop->context());
}

void DeadlineService::shutdown() {
    forget(this);
    shut_down_ = true;
    for (Deadline* entry : heap_) {
        entry->index_ = Deadline::UNFILED;
        entry->due_ = Deadline::Clock::time_point::max();
    }
    heap_.clear();
    timer_.cancel();
}

void DeadlineService::fire_due() {
    if (shut_down_) return;
    using time_point = Deadline::Clock::time_point;
    const time_point now = Deadline::Clock::now();
    // Bounded (each entry may be filed anew once before it fires): callbacks that keep arming
    // into the past cannot hold the loop.
    for (std::size_t budget = 2 * heap_.size(); budget > 0 && !heap_.empty() && heap_[0]->filed_ <= now;
         --budget) {
        Deadline& entry = *heap_[0];
        if (entry.due_ != entry.filed_) {
            // Re-armed later, or disarmed, since it was filed: filed under its own time, it
            // comes up in order with the others.
            if (entry.due_ == time_point::max()) {
                take_off(entry);
            } else {
                entry.filed_ = entry.due_;
                sift_down(0);
            }
            continue;
        }
        take_off(entry);
        entry.due_ = time_point::max();
        entry.fire_(entry);
    }
    schedule();
}

void DeadlineService::file(Deadline& entry) {
    heap_.push_back(&entry);
    entry.index_ = static_cast<std::uint32_t>(heap_.size() - 1);
    sift_up(entry.index_);
    if (entry.index_ == 0) schedule();
}

void DeadlineService::take_off(Deadline& entry) noexcept {
    const std::uint32_t at = entry.index_;
    Deadline* last = heap_.back();
    heap_.pop_back();
    entry.index_ = Deadline::UNFILED;
    if (last == &entry) return;
    place(*last, at);
    sift_up(at);
    sift_down(last->index_);
}

void DeadlineService::sift_up(std::uint32_t at) noexcept {
    Deadline* entry = heap_[at];
    while (at > 0) {
        const std::uint32_t parent = (at - 1) / 2;
        if (!(entry->filed_ < heap_[parent]->filed_)) break;
        place(*heap_[parent], at);
        at = parent;
    }
    place(*entry, at);
}

void DeadlineService::sift_down(std::uint32_t at) noexcept {
    Deadline* entry = heap_[at];
    const std::size_t size = heap_.size();
    for (;;) {
        std::size_t child = 2 * std::size_t{at} + 1;
        if (child >= size) break;
        if (child + 1 < size && heap_[child + 1]->filed_ < heap_[child]->filed_) ++child;
        if (!(heap_[child]->filed_ < entry->filed_)) break;
        place(*heap_[child], at);
        at = static_cast<std::uint32_t>(child);
    }
    place(*entry, at);
}

void DeadlineService::schedule() {
    if (shut_down_) return;
    if (heap_.empty()) {
        // Nothing to watch: no wait is kept pending (it would keep the event loop busy).
        if (waiting_) timer_.cancel();
        return;
    }
    auto first = heap_[0]->filed_;
    if (const ManualClock* manual = installed_clock.load(std::memory_order_acquire)) {
        // The steady clock has no say: what is due already fires at once, the rest at an advance.
        if (first > manual->now()) return;
        first = Deadline::Clock::time_point::min();
    }
    if (!waiting_) {
        timer_.expires_at(first);
        waiting_ = true;
        timer_.async_wait([this](const boost::system::error_code&) {
            waiting_ = false;
            fire_due();
        });
    } else if (first < timer_.expiry()) {
        timer_.expires_at(first);  // ends the pending wait, whose completion waits again
    }
}

}  // namespace gatrix::http::detail
