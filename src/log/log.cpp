#include "log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "log/file_writer.hpp"
#include "log/filter.hpp"
#include "log/format.hpp"
#include "log/line_queue.hpp"
#include "log/setup.hpp"

namespace gatrix::log {

namespace {

// Everything one installation decided. Immutable once published.
struct Outputs {
    Filter filter;
    bool colours = true;
    std::shared_ptr<LineQueue> console;  // null only with a test sink
    std::shared_ptr<FileWriter> file;    // null without a log file
    TestSink sink;                       // set only by tests; replaces console and file
};

std::atomic<const Outputs*> current{nullptr};

// Readers may still hold a pointer to a replaced installation, so none is ever freed. The list
// itself is never destroyed either: threads may still log while static objects are torn down.
void publish(std::unique_ptr<Outputs> outputs) {
    static std::mutex mutex;
    static auto* kept = new std::vector<std::unique_ptr<Outputs>>();
    std::lock_guard lock(mutex);
    current.store(outputs.get(), std::memory_order_release);
    kept->push_back(std::move(outputs));
}

std::mutex console_mutex;
std::mutex sink_mutex;

// One write per batch of whole lines (retried only when partial) so that lines reach a pipe or
// file whole and at once, whatever stdio would buffer. Called by the console's writer thread, and by any
// thread once that writer has stopped; the lock keeps the two from interleaving.
void write_console(std::string_view line) {
    std::lock_guard lock(console_mutex);
    while (!line.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        line.remove_prefix(static_cast<size_t>(n));
    }
}

using std::chrono::milliseconds;

milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    return left > milliseconds::zero() ? std::chrono::duration_cast<milliseconds>(left)
                                       : milliseconds::zero();
}

// Both outputs within one patience: the file first, since the console may be a paused terminal.
void stop_outputs(const Outputs& out, milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    if (out.file) out.file->stop(left_until(deadline));
    if (out.console) out.console->stop(left_until(deadline));
}

class OutputsGuard final : public Guard {
public:
    explicit OutputsGuard(const Outputs* outputs) : outputs_(outputs) {}
    ~OutputsGuard() override { stop_outputs(*outputs_, std::chrono::seconds(1)); }

private:
    const Outputs* outputs_;  // never freed
};

}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
    const Outputs* out = current.load(std::memory_order_acquire);
    return out != nullptr && out->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    const Outputs* out = current.load(std::memory_order_acquire);
    if (out == nullptr) return;
    if (out->sink) {
        std::lock_guard lock(sink_mutex);
        out->sink(level, target, message);
        return;
    }
    const auto now = Clock::now();
    // Formatted in texts each thread keeps, which the queues copy: no allocation per line.
    thread_local FormattedLine line;
    format_console_line(line, now, level, current_thread_number(), target, message, out->colours);
    if (out->file) {
        thread_local std::string file_line;
        line.without_thread(file_line);
        out->file->push(file_line, now);
    }
    // Once the writer has stopped (at exit), lines are written at once rather than lost.
    if (out->console->push(line.text, now) == LineQueue::Pushed::Stopped) write_console(line.text);
}

void set_test_sink(TestSink sink, std::string_view filter) {
    if (!sink) {
        current.store(nullptr, std::memory_order_release);
        return;
    }
    auto outputs = std::make_unique<Outputs>();
    outputs->filter = Filter::parse_or_info(filter);
    outputs->sink = std::move(sink);
    publish(std::move(outputs));
}

std::expected<std::unique_ptr<Guard>, std::string> install(const std::optional<std::string>& cli_level,
                                                           std::string_view config_level,
                                                           const std::optional<std::string>& file_prefix) {
    auto outputs = std::make_unique<Outputs>();
    outputs->filter = Filter::parse_or_info(cli_level ? std::string_view(*cli_level) : config_level);
    outputs->colours = colours_wanted(std::getenv("NO_COLOR"));

    if (file_prefix) {
        auto writer = FileWriter::start(*file_prefix, outputs->colours);
        if (!writer) return std::unexpected("initializing rolling file appender failed: " + writer.error());
        outputs->file = std::move(*writer);
    }
    outputs->console =
        std::make_shared<LineQueue>([](std::string_view line, Clock::time_point) { write_console(line); },
                                    "console writer", outputs->colours);
    auto guard = std::make_unique<OutputsGuard>(outputs.get());
    publish(std::move(outputs));
    return guard;
}

bool flush(milliseconds patience) {
    const Outputs* out = current.load(std::memory_order_acquire);
    if (out == nullptr) return true;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    bool done = true;
    if (out->file) done = out->file->flush(left_until(deadline)) && done;
    if (out->console) done = out->console->flush(left_until(deadline)) && done;
    return done;
}

void shutdown(milliseconds patience) {
    const Outputs* out = current.load(std::memory_order_acquire);
    if (out != nullptr) stop_outputs(*out, patience);
}

std::uint64_t dropped_console_lines() {
    const Outputs* out = current.load(std::memory_order_acquire);
    return out != nullptr && out->console ? out->console->dropped() : 0;
}

std::uint64_t dropped_file_lines() {
    const Outputs* out = current.load(std::memory_order_acquire);
    return out != nullptr && out->file ? out->file->dropped() : 0;
}

}  // namespace gatrix::log
