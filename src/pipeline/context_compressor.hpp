#pragma once
// ContextCompressor: shortens what the user pasted before a request is forwarded.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"

namespace gatrix::pipeline {

// Reads only `max-files-in-listing` of its `text-compression` copy, as a line limit. Immutable
// after construction; safe to share between threads.
class ContextCompressor {
public:
    explicit ContextCompressor(config::TextCompressionConfig settings) : settings_(std::move(settings)) {}

    // A text of at most the limit's number of lines comes back unchanged. A longer one becomes the
    // note "[Output truncated: N lines -> showing first L]\n" followed by its first L lines, each
    // ended by a single line feed (a carriage return before the line feed is dropped). Lines end
    // at line feeds; a final line feed starts no further line; the empty text has no lines.
    std::string compress(std::string_view text) const;

    // One message per input message, in order. User messages are shortened: a plain text, or a
    // part list of texts only, becomes the plain text `compress` gives for its text form; a part
    // list holding images (or audio, files, any part that is not text) keeps its parts in place,
    // each text part shortened on its own, so the others still reach the remote model. Name, tool
    // call id and tool calls are kept; a message without content stays without. Other roles are
    // passed on unchanged. When `changed` is given, it receives the indices of the messages whose
    // text became shorter, in ascending order. Never fails.
    std::vector<types::ChatMessage> compress_context(std::vector<types::ChatMessage> messages,
                                                     std::vector<std::size_t>* changed = nullptr) const;

    const config::TextCompressionConfig& settings() const { return settings_; }

private:
    // What `compress` gives for a text over the limit; std::nullopt for one within it.
    std::optional<std::string> shorten(std::string_view text) const;

    config::TextCompressionConfig settings_;
};

}  // namespace gatrix::pipeline
