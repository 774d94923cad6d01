#pragma once
// Process-wide structured logging: level filter, console output and optional daily files.
//
// Every event has a level, a target (the module path of the code that raises it, such as
// "gatrix::server") and a message. Events below the filter are discarded before their message
// is formatted: use the GATRIX_* macros, which test `enabled` first.
//
// Thread safety: every function may be called from any thread once `install` has returned.

#include <fmt/compile.h>
#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace gatrix::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Whether an event of this level and target passes the installed filter. Before `install`
// (and after a failed install) nothing is enabled.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one event that has passed `enabled`. Never waits on the disk or the terminal.
void write(Level level, std::string_view target, std::string_view message);

// Stops the writer threads: waits at most one second for queued lines, then lets them go.
// Returned by `install`; destroying it performs the stop.
class Guard {
public:
    virtual ~Guard() = default;
};

// Test hook: replaces the outputs by a callback and sets the filter expression. Passing an
// empty function removes the hook and disables logging again.
using TestSink = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_test_sink(TestSink sink, std::string_view filter = "trace");

// A value that came from outside (a client's model name, a peer's body text) placed in a log
// line. Formatted, it shows as the text with backslash, control characters (C0, DEL, C1) and
// bytes that are not UTF-8 escaped (\n, \u001b, \xff, \\), cut after FIELD_LIMIT bytes of
// that escaped form with a marker giving the value's whole size, so that a value can neither
// forge a line nor blow one up. Costs a scan and a copy when nothing needs escaping. Only
// views `text`: use it within the logging statement.
struct Field {
    std::string_view text;
};
inline constexpr std::size_t FIELD_LIMIT = 256;
inline Field field(std::string_view text) noexcept {
    return Field{text};
}

// Appends the escaped, cut form of `text` to `out`.
void append_field(std::string& out, std::string_view text);
// Whether `text` shows unchanged (short enough, nothing to escape).
bool plain_field(std::string_view text) noexcept;

}  // namespace gatrix::log

template <>
struct fmt::formatter<gatrix::log::Field> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const gatrix::log::Field& f, FormatContext& ctx) const {
        if (gatrix::log::plain_field(f.text)) return fmt::formatter<std::string_view>::format(f.text, ctx);
        std::string escaped;
        gatrix::log::append_field(escaped, f.text);
        return fmt::formatter<std::string_view>::format(escaped, ctx);
    }
};

namespace gatrix::log {

// Formats the message into a buffer each thread keeps, then writes it: no allocation for it.
// `format` is compiled (see the macros below): its text is taken apart at build time, not at
// each line.
template <typename Format, typename... Args>
void write_formatted(Level level, std::string_view target, const Format& format, Args&&... args) {
    thread_local fmt::memory_buffer message;
    message.clear();
    fmt::format_to(fmt::appender(message), format, std::forward<Args>(args)...);
    write(level, target, std::string_view(message.data(), message.size()));
}

}  // namespace gatrix::log

#define GATRIX_LOG(level, target, format, ...)                                              \
    do {                                                                                    \
        if (::gatrix::log::enabled((level), (target)))                                      \
            ::gatrix::log::write_formatted((level), (target),                               \
                                           FMT_COMPILE(format) __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
#define GATRIX_TRACE(target, ...) GATRIX_LOG(::gatrix::log::Level::Trace, target, __VA_ARGS__)
#define GATRIX_DEBUG(target, ...) GATRIX_LOG(::gatrix::log::Level::Debug, target, __VA_ARGS__)
#define GATRIX_INFO(target, ...) GATRIX_LOG(::gatrix::log::Level::Info, target, __VA_ARGS__)
#define GATRIX_WARN(target, ...) GATRIX_LOG(::gatrix::log::Level::Warn, target, __VA_ARGS__)
#define GATRIX_ERROR(target, ...) GATRIX_LOG(::gatrix::log::Level::Error, target, __VA_ARGS__)
