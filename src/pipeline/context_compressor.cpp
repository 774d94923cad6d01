#include "pipeline/context_compressor.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "metrics/metrics.hpp"

namespace gatrix::pipeline {

namespace {

// Images, audio, files and every other part that is not text are kept as they are, and so the
// list with them.
bool has_non_text(const std::vector<types::ContentPart>& parts) {
    return std::ranges::any_of(
        parts, [](const types::ContentPart& p) { return p.type != types::ContentPart::Type::Text; });
}

}  // namespace

std::string ContextCompressor::compress(std::string_view text) const {
    auto shortened = shorten(text);
    return shortened ? std::move(*shortened) : std::string(text);
}

std::optional<std::string> ContextCompressor::shorten(std::string_view text) const {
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
    if (lines <= limit) return std::nullopt;
    metrics::count_shortened(lines - limit);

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

std::vector<types::ChatMessage> ContextCompressor::compress_context(std::vector<types::ChatMessage> messages,
                                                                    std::vector<std::size_t>* changed) const {
    for (std::size_t i = 0; i < messages.size(); ++i) {
        types::ChatMessage& message = messages[i];
        if (message.role != types::MessageRole::User || message.content.is_none()) continue;
        bool shortened = false;
        auto* parts = message.content.parts();
        if (parts != nullptr && has_non_text(*parts)) {
            for (types::ContentPart& part : *parts) {
                if (part.type != types::ContentPart::Type::Text) continue;
                auto text = shorten(part.text);
                if (!text) continue;  // within the limit
                part.text = std::move(*text);
                shortened = true;
            }
        } else if (std::string* text = message.content.text()) {
            auto compressed = shorten(*text);
            shortened = compressed.has_value();
            if (shortened) *text = std::move(*compressed);
        } else {
            std::string joined = message.content.text_content();
            auto compressed = shorten(joined);
            shortened = compressed.has_value();
            // the list of texts becomes its text form
            message.content = shortened ? std::move(*compressed) : std::move(joined);
        }
        if (shortened && changed != nullptr) changed->push_back(i);
    }
    return messages;
}

}  // namespace gatrix::pipeline
