#include "pipeline/context_compressor.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

namespace gatrix::pipeline {

namespace {

bool has_image(const std::vector<types::ContentPart>& parts) {
    return std::ranges::any_of(
        parts, [](const types::ContentPart& p) { return p.type == types::ContentPart::Type::ImageUrl; });
}

}  // namespace

std::string ContextCompressor::compress(std::string_view text) const {
    const std::uint64_t limit = settings_.max_files_in_listing;

    // One pass: count the line feeds, and note where the kept lines end once `limit` is reached.
    std::uint64_t line_feeds = 0;
    std::size_t kept_end = 0;  // one past the line feed that ends line `limit`
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (const char* p = begin; p < end;) {
        const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (lf == nullptr) break;
        if (++line_feeds == limit) kept_end = static_cast<std::size_t>(lf - begin) + 1;
        p = lf + 1;
    }
    const std::uint64_t lines = line_feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
    if (lines <= limit) return std::string(text);

    // Every kept line ends in a line feed here: only the last line can lack one, and it is not kept.
    // The note is 45 fixed bytes and two numbers of at most 20 digits: one allocation for everything.
    std::string result;
    result.reserve(96 + kept_end);
    fmt::format_to(std::back_inserter(result), "[Output truncated: {} lines -> showing first {}]\n", lines,
                   limit);
    std::string_view rest = text.substr(0, kept_end);
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        result.append(line).push_back('\n');
        rest.remove_prefix(lf + 1);
    }
    return result;
}

std::vector<types::ChatMessage> ContextCompressor::compress_context(
    const std::vector<types::ChatMessage>& messages) const {
    std::vector<types::ChatMessage> result;
    result.reserve(messages.size());
    for (const types::ChatMessage& message : messages) {
        if (message.role != types::MessageRole::User) {
            result.push_back(message);
            continue;
        }
        types::ChatMessage shortened{
            types::MessageRole::User, {}, message.name, message.tool_call_id, message.tool_calls};
        const auto* parts = message.content.parts();
        if (parts != nullptr && has_image(*parts)) {
            std::vector<types::ContentPart> kept;
            kept.reserve(parts->size());
            for (const types::ContentPart& part : *parts) {
                kept.push_back(part.type == types::ContentPart::Type::Text
                                   ? types::ContentPart::make_text(compress(part.text))
                                   : part);
            }
            shortened.content = std::move(kept);
        } else if (const std::string* text = message.content.text()) {
            shortened.content = compress(*text);
        } else {
            shortened.content = compress(message.content.text_content());
        }
        result.push_back(std::move(shortened));
    }
    return result;
}

}  // namespace gatrix::pipeline
