#pragma once
// ContextCompressor: shortens what the user pasted before a request is forwarded, keeping what
// the model needs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"
#include "types/pipeline.hpp"

namespace gatrix::pipeline {

// The notes that stand in for what was left out. Each is one line of its own, and each count is
// the number of the text's own lines the note replaces, so the text can be lined up with its
// shortened form: every other line of the shortened form is one of the text's lines, unchanged.
inline constexpr std::string_view REPEAT_NOTE = "[Gatrix: {} more copies of the line above left out]";
inline constexpr std::string_view EARLIER_BLOCK_NOTE =
    "[Gatrix: {} lines left out, the same as lines {}-{} of {} above]";
// How that note names the earlier message: "message 3 (user)", or the request's system text.
inline constexpr std::string_view EARLIER_MESSAGE = "message {} ({})";
inline constexpr std::string_view EARLIER_SYSTEM_TEXT = "the system text";
inline constexpr std::string_view LISTING_NOTE = "[Gatrix: {} more entries of this listing left out]";
inline constexpr std::string_view MIDDLE_NOTE = "[Gatrix: {} lines left out of the middle of this text]";

// A block of at least this many lines that an earlier message already holds is referenced.
inline constexpr std::size_t MIN_EARLIER_BLOCK_LINES = 20;
// A run of identical lines longer than this keeps only its first line.
inline constexpr std::size_t MAX_REPEATED_LINES = 3;

// Reads `max-files-in-listing`, `max-text-lines` and `tool-results` of its copy of the
// `text-compression` section. Immutable after construction; safe to share between threads.
//
// A text is shortened in four steps, each on what the one before left:
// 1. a block of 20 or more lines that stands, identical, in an earlier message (as that message
//    is sent) becomes one note naming where (by the protocol's message numbers, from 1);
// 2. a run of more than 3 identical lines keeps its first line and one note, when that is shorter;
// 3. a run of more than `max-files-in-listing` listing lines (paths; `ls -l`, `find` and `tree`
//    rows) keeps its first `max-files-in-listing` and one note, when that is shorter;
// 4. a text still longer than `max-text-lines` lines (notes counted) keeps its first and last
//    lines, `max-text-lines` in all, with one note between them.
// Lines end at line feeds (a carriage return before one stays part of the line); a final line
// feed starts no further line. Kept lines keep their bytes, line endings included.
//
// The result for a message depends only on that message and the ones before it: the same
// conversation prefix gives the same bytes on every later turn, whatever follows.
class ContextCompressor {
public:
    explicit ContextCompressor(config::TextCompressionConfig settings) : settings_(std::move(settings)) {}

    // `text` shortened on its own, with no earlier messages; unchanged when nothing applies.
    std::string compress(std::string_view text) const;

    // Shortens, in place, every text of the user messages (and of tool and function results when
    // `tool-results` is on): a plain-text content, or each text part of a list on its own. Other
    // parts, other roles and every other field stay as they are. Returns one edit per text that
    // became shorter, in message and piece order. Never fails.
    // `numbers` are the protocol's numbers of the messages (see types::ProcessRequest).
    std::vector<types::TextEdit> compress_context(std::vector<types::ChatMessage>& messages,
                                                  const std::vector<std::size_t>& numbers = {}) const;

    const config::TextCompressionConfig& settings() const { return settings_; }

private:
    config::TextCompressionConfig settings_;
};

}  // namespace gatrix::pipeline
