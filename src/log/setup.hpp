#pragma once
// Installing the process-wide logging: filter, console output and optional daily file.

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
// begins "initializing rolling file appender failed". The returned Guard (never null) must live
// as long as file output is wanted; destroying it stops the writer after at most one second.
//
// Meant to be called once, before the first event; a later call replaces the earlier outputs.
std::expected<std::unique_ptr<Guard>, std::string> install(const std::optional<std::string>& cli_level,
                                                           std::string_view config_level,
                                                           const std::optional<std::string>& file_prefix);

// Lines the file writer has dropped because its queue was full (0 without a file).
std::uint64_t dropped_file_lines();

}  // namespace gatrix::log
