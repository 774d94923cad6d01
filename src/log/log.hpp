#pragma once
// Process-wide structured logging: level filter, console output and optional daily files.
//
// Every event has a level, a target (the module path of the code that raises it, such as
// "gatrix::server") and a message. Events below the filter are discarded before their message
// is formatted: use the GATRIX_* macros, which test `enabled` first.
//
// Thread safety: every function may be called from any thread once `install` has returned.

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gatrix::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Whether an event of this level and target passes the installed filter. Before `install`
// (and after a failed install) nothing is enabled.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one event that has passed `enabled`. Never blocks on disk I/O.
void write(Level level, std::string_view target, std::string_view message);

// Stops the file writer: waits at most one second for queued lines, then lets it go.
// Returned by `install`; destroying it performs the stop.
class Guard {
public:
    virtual ~Guard() = default;
};

// Test hook: replaces the outputs by a callback and sets the filter expression. Passing an
// empty function removes the hook and disables logging again.
using TestSink = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_test_sink(TestSink sink, std::string_view filter = "trace");

}  // namespace gatrix::log

#define GATRIX_LOG(level, target, ...)                                                   \
    do {                                                                                 \
        if (::gatrix::log::enabled((level), (target)))                                   \
            ::gatrix::log::write((level), (target), ::fmt::format(__VA_ARGS__));         \
    } while (0)
#define GATRIX_TRACE(target, ...) GATRIX_LOG(::gatrix::log::Level::Trace, target, __VA_ARGS__)
#define GATRIX_DEBUG(target, ...) GATRIX_LOG(::gatrix::log::Level::Debug, target, __VA_ARGS__)
#define GATRIX_INFO(target, ...) GATRIX_LOG(::gatrix::log::Level::Info, target, __VA_ARGS__)
#define GATRIX_WARN(target, ...) GATRIX_LOG(::gatrix::log::Level::Warn, target, __VA_ARGS__)
#define GATRIX_ERROR(target, ...) GATRIX_LOG(::gatrix::log::Level::Error, target, __VA_ARGS__)
