#pragma once
// The pipeline's in-memory records. None of them has a serialised form.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/chat.hpp"
#include "types/intent.hpp"

namespace gatrix::types {

struct ImageInput {
    std::string path;  // a file path or URL
};

enum class ImageTransmission { Compressed, Dropped };

struct ImageProcessingResult {
    std::string path;                           // the input's path, letter case untouched
    std::string reason;                         // one of the two fixed texts of the image stage
    std::optional<std::string> forwarded_path;  // present exactly when Compressed
    ImageTransmission transmission = ImageTransmission::Compressed;
    bool operator==(const ImageProcessingResult&) const = default;
};

struct LocalCommand {
    std::string command;
    std::vector<std::string> args;
    bool operator==(const LocalCommand&) const = default;
};

// What the messages alone do not show of a request, for the rule that a local answer is given
// only where it can stand in for the model's.
struct RequestTraits {
    bool offers_tools = false;       // tools (or legacy functions) are offered
    bool tool_turns = false;         // a tool call or tool result the messages do not show as such
    bool structured_output = false;  // a JSON object or JSON schema answer is asked for
    bool operator==(const RequestTraits&) const = default;
};

// A text the pipeline rewrote: piece `piece` of message `message` (0 for a plain-text content,
// the part's index for a list of parts) is to be replaced by `text`.
struct TextEdit {
    std::size_t message = 0;
    std::size_t piece = 0;
    std::string text;
    bool operator==(const TextEdit&) const = default;
};

struct ProcessRequest {
    std::vector<ChatMessage> messages;
    std::vector<ImageInput> images;
    std::optional<std::vector<Tool>> tools;
    RequestTraits traits;
    // The client's JSON string (quotes included) of the last user message's content, when it is
    // a string: a view into the request body, which outlives the run. Empty when not known.
    std::string_view user_text_json;
    // For each message, the number (from 1) of the protocol's own message or item it came from,
    // which notes that refer to an earlier message give; 0 for the request's own system text
    // (outside its message list). Empty: each message's position, from 1.
    std::vector<std::size_t> message_numbers{};
};

struct PipelineResult {
    IntentClassification classification;
    std::vector<ChatMessage> messages;
    // The texts the pipeline shortened (also changed in `messages`), in message and piece order;
    // every other text is the request's own.
    std::vector<TextEdit> edits;
    std::vector<ImageProcessingResult> image_results;
    std::vector<LocalCommand> local_commands;
    bool is_local = false;
    Route route = Route::RemoteOnly;
};

}  // namespace gatrix::types
