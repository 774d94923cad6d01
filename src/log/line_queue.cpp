#include "log/line_queue.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace gatrix::log {

struct LineQueue::Shared {
    // Where a queued line ends in `text`, and when it was raised.
    struct Mark {
        std::size_t end;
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
    std::string text;                  // the queued lines, end to end
    std::vector<Mark> marks;           // one per queued line
    std::uint64_t queued_total = 0;    // lines ever queued
    std::uint64_t written_total = 0;   // of those, lines handed to the sink
    std::uint64_t dropped = 0;
    std::uint64_t dropped_reported = 0;
    unsigned flushing = 0;        // callers waiting in flush: the writer makes no pause
    bool writer_waiting = false;  // the writer sleeps until lines come: the next push wakes it
    bool stopping = false;
    bool abandon = false;
    bool done = false;
};

namespace {

// After each pass the writer waits this long before the next one, so that under load it wakes a
// few hundred times a second, not once per line, and writes many lines with one system call.
constexpr auto BATCH_PAUSE = std::chrono::milliseconds(2);
// A batch text that grew past this (a burst of lines) is given back after its pass rather than
// kept for the next.
constexpr std::size_t KEPT_BATCH_BYTES = 1024 * 1024;

}  // namespace

LineQueue::LineQueue(Sink sink, std::string name, bool colours, std::size_t capacity)
    : shared_(std::make_shared<Shared>(std::move(sink), std::move(name), colours, capacity)) {
    thread_ = std::thread([shared = shared_] { run(shared); });
}

LineQueue::~LineQueue() {
    stop(std::chrono::seconds(1));
}

LineQueue::Pushed LineQueue::push(std::string_view line, Clock::time_point stamp) {
    bool wake = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping) return Pushed::Stopped;
        if (shared_->marks.size() >= shared_->capacity) {
            ++shared_->dropped;
            return Pushed::Dropped;
        }
        shared_->text.append(line);
        shared_->marks.push_back({shared_->text.size(), stamp});
        ++shared_->queued_total;
        // Only a sleeping writer is woken, once: a busy or pausing one takes the line on its
        // next pass. (Each wake is a system call on both sides.)
        wake = std::exchange(shared_->writer_waiting, false);
    }
    if (wake) shared_->wake.notify_one();
    return Pushed::Queued;
}

bool LineQueue::flush(std::chrono::milliseconds patience) {
    std::unique_lock lock(shared_->mutex);
    const std::uint64_t target = shared_->queued_total;
    ++shared_->flushing;
    shared_->wake.notify_one();
    const bool written = shared_->progress.wait_for(
        lock, patience, [&] { return shared_->written_total >= target || shared_->done; });
    --shared_->flushing;
    return written;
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
    std::string text;  // the batch taken, swapped with the queue's: both keep their capacity
    std::vector<Shared::Mark> marks;
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->writer_waiting = true;
        shared->wake.wait(lock, [&] { return !shared->marks.empty() || shared->stopping; });
        shared->writer_waiting = false;
        if (shared->abandon) break;
        // Once stopping, the last pass is the one that finds the queue empty; it still reports
        // lines dropped since the previous pass.
        const bool last = shared->stopping && shared->marks.empty();
        text.swap(shared->text);
        marks.swap(shared->marks);
        const std::uint64_t newly_dropped = shared->dropped - shared->dropped_reported;
        shared->dropped_reported = shared->dropped;
        lock.unlock();

        // Lines of one day go to the sink together (one write); a batch that spans midnight
        // is cut there, since the day chooses the file.
        std::size_t begin = 0;
        for (std::size_t i = 0; i < marks.size();) {
            const std::int64_t day = utc_day(marks[i].stamp);
            std::size_t last_of_day = i;
            while (last_of_day + 1 < marks.size() && utc_day(marks[last_of_day + 1].stamp) == day)
                ++last_of_day;
            const std::size_t end = marks[last_of_day].end;
            shared->sink(std::string_view(text).substr(begin, end - begin), marks[last_of_day].stamp);
            begin = end;
            i = last_of_day + 1;
        }
        if (newly_dropped != 0) {
            const auto now = Clock::now();
            shared->sink(format_line(now, Level::Warn, 0, "gatrix::log",
                                     fmt::format("{} log lines dropped: the {} fell behind", newly_dropped,
                                                 shared->name),
                                     shared->colours),
                         now);
        }
        const std::size_t written = marks.size();
        marks.clear();
        if (text.capacity() > KEPT_BATCH_BYTES) std::string().swap(text);
        if (marks.capacity() * sizeof(Shared::Mark) > KEPT_BATCH_BYTES)
            std::vector<Shared::Mark>().swap(marks);
        text.clear();
        lock.lock();
        shared->written_total += written;
        shared->progress.notify_all();
        if (last) break;
        shared->wake.wait_for(lock, BATCH_PAUSE, [&] { return shared->stopping || shared->flushing > 0; });
    }
    shared->done = true;
    lock.unlock();
    shared->progress.notify_all();
}

}  // namespace gatrix::log
