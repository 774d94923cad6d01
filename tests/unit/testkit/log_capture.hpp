#pragma once
// Captures the log lines the code under test writes, from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace gatrix::testkit {

struct LogLine {
    log::Level level;
    std::string target;
    std::string message;

    // "target: message"
    std::string text() const { return target + ": " + message; }
};

// The filter expression that passes every level of `target` (and the targets below it) and
// nothing else.
inline std::string only(std::string_view target) {
    return std::string(target) + "=trace,off";
}

// Captures every line that `filter` (the log's filter expression) passes while it lives. Declare
// it before a server whose threads log, so that it outlives them.
class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "trace") {
        log::set_test_sink(
            [this](log::Level level, std::string_view target, std::string_view message) {
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back({level, std::string(target), std::string(message)});
                }
                logged_.notify_all();
            },
            filter);
    }
    ~LogCapture() { log::set_test_sink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines at `level`.
    std::vector<LogLine> at(log::Level level) const {
        std::vector<LogLine> result;
        for (auto& line : lines())
            if (line.level == level) result.push_back(line);
        return result;
    }
    // Each line as "target: message".
    std::vector<std::string> texts() const {
        std::vector<std::string> result;
        for (const auto& line : lines()) result.push_back(line.text());
        return result;
    }
    // The messages alone.
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const auto& line : lines()) result.push_back(line.message);
        return result;
    }
    // Waits until a line that `wanted` accepts has been captured; false when `limit` passed first.
    bool wait_for(const std::function<bool(const LogLine&)>& wanted, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return logged_.wait_for(lock, limit, [&] {
            for (const auto& line : lines_)
                if (wanted(line)) return true;
            return false;
        });
    }
    bool has(log::Level level, std::string_view message) const {
        for (const auto& line : lines())
            if (line.level == level && line.message == message) return true;
        return false;
    }
    bool has_prefix(std::string_view prefix) const {
        for (const auto& line : lines())
            if (line.message.starts_with(prefix)) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable logged_;
    std::vector<LogLine> lines_;
};

}  // namespace gatrix::testkit
