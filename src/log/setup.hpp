#pragma once
// Installing the process-wide logging: filter, console output and optional daily file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace gatrix::log {

// Installs the filter and outputs that every event goes through from now on.
//
// The filter text is `cli_level` when given, else `config_level`; a text that does not parse
// silently becomes "info". Lines go to standard output; with `file_prefix` also to
// "<prefix>.YYYY-MM-DD" (UTC date, relative to the working directory unless absolute), opened
// here, fed by a writer thread of its own. Colour codes unless NO_COLOR is set non-empty.
//
// Fails, leaving logging as it was, when the log file cannot be created or opened: the text
// begins "initializing rolling file appender failed". Console and file lines are each queued
// (bounded; a full queue drops new lines and counts them) and written by a thread of their own.
// The returned Guard (never null) must live as long as queued output is wanted; destroying it
// writes out the queues, waiting at most one second, and stops the writers.
//
// Meant to be called once, before the first event; a later call replaces the earlier outputs.
std::expected<std::unique_ptr<Guard>, std::string> install(const std::optional<std::string>& cli_level,
                                                           std::string_view config_level,
                                                           const std::optional<std::string>& file_prefix);

// Lines the file writer has dropped because its queue was full (0 without a file).
std::uint64_t dropped_file_lines();
// Lines the console writer has dropped because its queue was full (a slow or paused terminal).
std::uint64_t dropped_console_lines();

// Waits, at most `patience` in all, until every line logged before the call has been written to
// the console and the file. True when it was. Logging goes on as before.
bool flush(std::chrono::milliseconds patience = std::chrono::seconds(1));

// For the end of the process: writes out what is queued for the console and the file, waiting at
// most `patience` in all, and stops both writer threads. Lines logged afterwards still reach the
// console, written at once by the logging thread; the file gets no more lines. Idempotent;
// destroying the Guard of `install` does the same with one second.
void shutdown(std::chrono::milliseconds patience = std::chrono::seconds(1));

}  // namespace gatrix::log
