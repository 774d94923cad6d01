#include "log/line_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

namespace gatrix::log {

struct LineQueue::Shared {
    struct Item {
        std::string line;
        Clock::time_point stamp;
    };

    Shared(Sink sink_in, std::string name_in, bool colours_in, std::size_t cap)
        : sink(std::move(sink_in)), name(std::move(name_in)), colours(colours_in), capacity(cap) {}

    const Sink sink;  // called by the writer thread only
    const std::string name;
    const bool colours;
    const std::size_t capacity;
    mutable std::mutex mutex;
    std::condition_variable wake;      // lines queued or stop asked
    std::condition_variable progress;  // lines written, or the thread has ended
    std::deque<Item> queue;
    std::uint64_t queued_total = 0;   // lines ever queued
    std::uint64_t written_total = 0;  // of those, lines handed to the sink
    std::uint64_t dropped = 0;
    std::uint64_t dropped_reported = 0;
    bool stopping = false;
    bool abandon = false;
    bool done = false;
};

LineQueue::LineQueue(Sink sink, std::string name, bool colours, std::size_t capacity)
    : shared_(std::make_shared<Shared>(std::move(sink), std::move(name), colours, capacity)) {
    thread_ = std::thread([shared = shared_] { run(shared); });
}

LineQueue::~LineQueue() {
    stop(std::chrono::seconds(1));
}

LineQueue::Pushed LineQueue::push(std::string&& line, Clock::time_point stamp) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping) return Pushed::Stopped;
        if (shared_->queue.size() >= shared_->capacity) {
            ++shared_->dropped;
            return Pushed::Dropped;
        }
        shared_->queue.push_back({std::move(line), stamp});
        ++shared_->queued_total;
    }
    shared_->wake.notify_one();
    return Pushed::Queued;
}

bool LineQueue::flush(std::chrono::milliseconds patience) {
    std::unique_lock lock(shared_->mutex);
    const std::uint64_t target = shared_->queued_total;
    return shared_->progress.wait_for(lock, patience,
                                      [&] { return shared_->written_total >= target || shared_->done; });
}

void LineQueue::stop(std::chrono::milliseconds patience) {
    std::lock_guard stopping(stop_mutex_);
    if (!thread_.joinable()) return;
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->wake.notify_one();
    const bool ended = shared_->progress.wait_for(lock, patience, [&] { return shared_->done; });
    if (!ended) shared_->abandon = true;
    lock.unlock();
    if (ended)
        thread_.join();
    else
        thread_.detach();  // it holds its own reference to the shared state
}

std::uint64_t LineQueue::dropped() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->dropped;
}

void LineQueue::run(const std::shared_ptr<Shared>& shared) {
    std::deque<Shared::Item> batch;
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock, [&] { return !shared->queue.empty() || shared->stopping; });
        if (shared->abandon) break;
        // Once stopping, the last pass is the one that finds the queue empty; it still reports
        // lines dropped since the previous pass.
        const bool last = shared->stopping && shared->queue.empty();
        batch.swap(shared->queue);
        const std::uint64_t newly_dropped = shared->dropped - shared->dropped_reported;
        shared->dropped_reported = shared->dropped;
        lock.unlock();

        for (const auto& item : batch) shared->sink(item.line, item.stamp);
        if (newly_dropped != 0) {
            const auto now = Clock::now();
            shared->sink(format_line(now, Level::Warn, 0, "gatrix::log",
                                     fmt::format("{} log lines dropped: the {} fell behind", newly_dropped,
                                                 shared->name),
                                     shared->colours),
                         now);
        }
        const std::size_t written = batch.size();
        batch.clear();
        lock.lock();
        shared->written_total += written;
        shared->progress.notify_all();
        if (last) break;
    }
    shared->done = true;
    lock.unlock();
    shared->progress.notify_all();
}

}  // namespace gatrix::log
