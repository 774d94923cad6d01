#pragma once
// The daily log file and the writer thread that feeds it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log/format.hpp"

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

// A bounded queue drained into a DailyFile by one thread of its own. `push` never waits: when
// the queue is full the line is dropped and counted. Thread-safe.
class FileWriter {
public:
    static constexpr std::size_t QUEUE_CAPACITY = 128'000;

    // Opens today's file and starts the writer thread; fails with the cause's text. `colours`
    // styles the writer's own note about dropped lines like every other line of the file.
    static std::expected<std::shared_ptr<FileWriter>, std::string> start(
        std::string prefix, bool colours, std::size_t capacity = QUEUE_CAPACITY);

    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    ~FileWriter();

    // Queues one line; false when it was dropped (queue full or writer stopped).
    bool push(std::string line, Clock::time_point stamp);

    // Asks the thread to write out the queue and end, waiting at most `patience`. Lines still
    // queued after that are abandoned. Later pushes are refused. Idempotent.
    void stop(std::chrono::milliseconds patience);

    std::uint64_t dropped() const;

private:
    struct Item {
        std::string line;
        Clock::time_point stamp;
    };
    struct Shared;

    explicit FileWriter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    static void run(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;  // also held by the thread, which may outlive a timed-out stop
    std::thread thread_;
};

}  // namespace gatrix::log
