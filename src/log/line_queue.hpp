#pragma once
// A bounded queue of log lines written out by one thread of its own. The lines are copied, end
// to end, into one text that the writer takes whole: a line costs no allocation on either side
// once the texts have grown to the usual size of a batch.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "log/format.hpp"

namespace gatrix::log {

// `push` never waits: when the queue is full the line is dropped and counted, and the writer
// later writes one WARN line saying how many were lost. Thread-safe.
class LineQueue {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 128'000;

    // Writes whole lines (one or several, each with its line feed); called on the queue's
    // thread only.
    using Sink = std::function<void(std::string_view line, Clock::time_point stamp)>;

    enum class Pushed { Queued, Dropped, Stopped };

    // Starts the thread. `name` goes into the note about dropped lines ("the {name} fell
    // behind"), styled by `colours` like every other line.
    LineQueue(Sink sink, std::string name, bool colours, std::size_t capacity = DEFAULT_CAPACITY);
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;
    ~LineQueue();  // stop(one second)

    // Queues a copy of one line: Dropped when the queue is full, Stopped once `stop` was asked.
    Pushed push(std::string_view line, Clock::time_point stamp);

    // Waits, at most `patience`, until every line queued before the call has been written.
    // True when it was; the queue goes on running either way.
    bool flush(std::chrono::milliseconds patience);

    // Refuses later pushes, asks the thread to write out the queue and end, and waits at most
    // `patience` for it; lines still queued after that are abandoned. Idempotent; any thread.
    void stop(std::chrono::milliseconds patience);

    std::uint64_t dropped() const;

private:
    struct Shared;
    static void run(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;  // also held by the thread, which may outlive a timed-out stop
    std::mutex stop_mutex_;           // stop may be asked from two threads (shutdown, guard)
    std::thread thread_;
};

}  // namespace gatrix::log
