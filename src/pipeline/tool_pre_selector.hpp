#pragma once
// ToolPreSelector: guesses the shell commands that would answer a request served locally.

#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"
#include "types/pipeline.hpp"

namespace gatrix::pipeline {

// Reads only `enabled` of its `tool-execution` copy; the chosen commands are not checked against
// the allowed list (nothing runs them). Immutable; safe to share between threads.
class ToolPreSelector {
public:
    explicit ToolPreSelector(config::ToolExecutionConfig settings) : settings_(std::move(settings)) {}

    // Empty when switched off, or unless the intent is Shell, or SimpleCode with a confidence
    // strictly above 0.8; otherwise `extract_commands`. Cannot fail.
    std::vector<types::LocalCommand> select(const types::IntentClassification& classification,
                                            const std::vector<types::ChatMessage>& messages) const;

    // Phrase rules on the lower-cased text of the last user message only (substring matches):
    // a listing of src or tests, then a file count. Zero, one or two commands, listing first.
    static std::vector<types::LocalCommand> extract_commands(const std::vector<types::ChatMessage>& messages);

    const config::ToolExecutionConfig& settings() const { return settings_; }

private:
    config::ToolExecutionConfig settings_;
};

}  // namespace gatrix::pipeline
