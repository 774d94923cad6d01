#pragma once
// The daily log file and the writer thread that feeds it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "log/format.hpp"
#include "log/line_queue.hpp"

namespace gatrix::log {

// "<prefix>.YYYY-MM-DD" opened for appending; moves to the next day's file at the first line
// stamped on a later UTC day. Not thread-safe: owned by one writer.
class DailyFile {
public:
    explicit DailyFile(std::string prefix) : prefix_(std::move(prefix)) {}
    DailyFile(const DailyFile&) = delete;
    DailyFile& operator=(const DailyFile&) = delete;
    ~DailyFile();

    // Opens (creating it and any missing parent folders) the file of `now`'s UTC date. Fails with
    // the cause's text.
    std::expected<void, std::string> open(Clock::time_point now);

    // Appends one whole line, first switching files if `stamp` lies on another UTC day. When the
    // new day's file cannot be opened the line goes to the current file.
    void write(std::string_view line, Clock::time_point stamp);

private:
    std::string prefix_;
    int fd_ = -1;
    std::int64_t day_ = 0;
};

// A LineQueue drained into a DailyFile. `push` never waits: when the queue is full the line is
// dropped and counted. Thread-safe.
class FileWriter {
public:
    static constexpr std::size_t QUEUE_CAPACITY = LineQueue::DEFAULT_CAPACITY;

    // Opens today's file and starts the writer thread; fails with the cause's text. `colours`
    // styles the writer's own note about dropped lines like every other line of the file.
    static std::expected<std::shared_ptr<FileWriter>, std::string> start(
        std::string prefix, bool colours, std::size_t capacity = QUEUE_CAPACITY);

    // Queues one line; false when it was dropped (queue full or writer stopped).
    bool push(std::string_view line, Clock::time_point stamp) {
        return queue_->push(line, stamp) == LineQueue::Pushed::Queued;
    }

    // As LineQueue::flush and LineQueue::stop.
    bool flush(std::chrono::milliseconds patience) { return queue_->flush(patience); }
    void stop(std::chrono::milliseconds patience) { queue_->stop(patience); }

    std::uint64_t dropped() const { return queue_->dropped(); }

private:
    explicit FileWriter(std::unique_ptr<LineQueue> queue) : queue_(std::move(queue)) {}
    std::unique_ptr<LineQueue> queue_;
};

}  // namespace gatrix::log
