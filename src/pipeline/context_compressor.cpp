#include "pipeline/context_compressor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>

#include "metrics/metrics.hpp"
#include "pipeline/listing.hpp"

namespace gatrix::pipeline {

namespace {

using Lines = std::vector<std::string_view>;  // each line with its line feed, when it has one

Lines split_lines(std::string_view text) {
    Lines lines;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* stop = lf != nullptr ? lf + 1 : end;
        lines.emplace_back(p, static_cast<std::size_t>(stop - p));
        p = stop;
    }
    return lines;
}

std::string_view without_line_feed(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    return line;
}

// Texts with fewer lines than this cannot change: every step needs a run of at least four.
std::size_t line_count_at_least(std::string_view text, std::size_t enough) {
    std::size_t lines = 0;
    for (const char *p = text.data(), *end = p + text.size(); p < end && lines < enough; ++lines) {
        const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        p = lf != nullptr ? lf + 1 : end;
    }
    return lines;
}

// One line of the shortened text: a kept line of the original (by index) or a note standing for
// `covers` original lines.
struct Out {
    std::size_t line = 0;
    std::size_t covers = 0;  // 0 for a kept line
    std::string note;
    bool is_note() const { return covers != 0; }
};

// Where a block of lines was sent before: message `message` (0-based), its line `line` (0-based).
struct Place {
    std::size_t message;
    std::size_t line;
};

// The lines of the texts already seen, as they are sent, and every window of
// MIN_EARLIER_BLOCK_LINES lines in them by hash (first place only, so the choice is stable).
class EarlierBlocks {
public:
    void add(std::size_t message, std::string_view sent_text) {
        Lines& lines = texts_.emplace_back(split_lines(sent_text));
        const std::size_t text_index = texts_.size() - 1;
        messages_.push_back(message);
        if (lines.size() < MIN_EARLIER_BLOCK_LINES) return;
        for_each_window(lines, [&](std::size_t start, std::uint64_t hash) {
            windows_.try_emplace(hash, Place{text_index, start});
        });
    }

    bool empty() const { return windows_.empty(); }

    // The longest run at `at` of `lines` that continues the first earlier window matching there;
    // its length is 0 when none matches.
    struct Match {
        std::size_t length = 0;
        std::size_t message = 0;     // 0-based
        std::size_t first_line = 0;  // 0-based, in that message's text as sent
    };
    Match find(const Lines& lines, std::size_t at, std::uint64_t hash) const {
        const auto found = windows_.find(hash);
        if (found == windows_.end()) return {};
        const Lines& earlier = texts_[found->second.message];
        const std::size_t from = found->second.line;
        std::size_t length = 0;
        while (at + length < lines.size() && from + length < earlier.size() &&
               same_line(lines[at + length], earlier[from + length]))
            ++length;
        if (length < MIN_EARLIER_BLOCK_LINES) return {};  // a hash collision
        return {length, messages_[found->second.message], from};
    }

    // Calls `visit(start, hash)` for every window of MIN_EARLIER_BLOCK_LINES lines.
    template <class Visit>
    static void for_each_window(const Lines& lines, Visit visit) {
        constexpr std::uint64_t BASE = 1099511628211ull;
        std::uint64_t top = 1;  // BASE to the power of the window length - 1
        for (std::size_t i = 1; i < MIN_EARLIER_BLOCK_LINES; ++i) top *= BASE;
        std::vector<std::uint64_t> line_hashes(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) line_hashes[i] = line_hash(lines[i]);
        std::uint64_t hash = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i >= MIN_EARLIER_BLOCK_LINES) hash -= line_hashes[i - MIN_EARLIER_BLOCK_LINES] * top;
            hash = hash * BASE + line_hashes[i];
            if (i + 1 >= MIN_EARLIER_BLOCK_LINES) visit(i + 1 - MIN_EARLIER_BLOCK_LINES, hash);
        }
    }

    static bool same_line(std::string_view a, std::string_view b) {
        return without_line_feed(a) == without_line_feed(b);
    }

private:
    static std::uint64_t line_hash(std::string_view line) {
        return std::hash<std::string_view>{}(without_line_feed(line)) | 1;
    }

    std::deque<Lines> texts_;
    std::vector<std::size_t> messages_;  // the message of each text
    std::unordered_map<std::uint64_t, Place> windows_;
};

Out keep(std::size_t line) {
    return Out{line, 0, {}};
}

// Step 1: blocks an earlier message already holds.
std::vector<Out> reference_earlier_blocks(const Lines& lines, const EarlierBlocks& earlier,
                                          const std::vector<std::string>& names) {
    std::vector<Out> out;
    out.reserve(lines.size());
    std::vector<std::uint64_t> hashes(lines.size(), 0);
    std::vector<bool> has_window(lines.size(), false);
    if (!earlier.empty() && lines.size() >= MIN_EARLIER_BLOCK_LINES) {
        EarlierBlocks::for_each_window(lines, [&](std::size_t start, std::uint64_t hash) {
            hashes[start] = hash;
            has_window[start] = true;
        });
    }
    for (std::size_t i = 0; i < lines.size();) {
        const auto match = has_window[i] ? earlier.find(lines, i, hashes[i]) : EarlierBlocks::Match{};
        if (match.length == 0) {
            out.push_back(keep(i++));
            continue;
        }
        out.push_back(Out{i, match.length,
                          fmt::format(fmt::runtime(EARLIER_BLOCK_NOTE), match.length, match.first_line + 1,
                                      match.first_line + match.length, names[match.message])});
        i += match.length;
    }
    return out;
}

// Steps 2 and 3: runs of kept lines that `belongs(first_of_run, line)` holds together, longer
// than `limit`, keep their first `keep_first` lines and one note when that makes the text shorter.
template <class Belongs, class Note>
std::vector<Out> collapse_runs(const Lines& lines, std::vector<Out> in, std::size_t limit,
                               std::size_t keep_first, Belongs belongs, Note note) {
    std::vector<Out> out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        if (in[i].is_note() || !belongs(lines[in[i].line], lines[in[i].line])) {
            out.push_back(std::move(in[i++]));
            continue;
        }
        std::size_t end = i + 1;
        while (end < in.size() && !in[end].is_note() && belongs(lines[in[i].line], lines[in[end].line]))
            ++end;
        const std::size_t run = end - i;
        std::size_t dropped_bytes = 0;
        for (std::size_t k = i + keep_first; k < end; ++k) dropped_bytes += lines[in[k].line].size();
        std::string text = run > limit ? note(run - keep_first) : std::string();
        if (run <= limit || dropped_bytes <= text.size() + 1) {
            for (; i < end; ++i) out.push_back(std::move(in[i]));
            continue;
        }
        for (std::size_t k = i; k < i + keep_first; ++k) out.push_back(std::move(in[k]));
        out.push_back(Out{in[i + keep_first].line, run - keep_first, std::move(text)});
        i = end;
    }
    return out;
}

// Step 4: the first and last lines of a long text, `max_lines` in all, and one note between.
std::vector<Out> cut_middle(std::vector<Out> in, std::size_t max_lines) {
    if (in.size() <= max_lines) return in;
    const std::size_t head = (max_lines + 1) / 2;
    const std::size_t tail = max_lines - head;
    std::size_t covered = 0;
    for (std::size_t k = head; k < in.size() - tail; ++k) covered += in[k].is_note() ? in[k].covers : 1;
    std::vector<Out> out;
    out.reserve(max_lines + 1);
    for (std::size_t k = 0; k < head; ++k) out.push_back(std::move(in[k]));
    out.push_back(Out{0, covered, fmt::format(fmt::runtime(MIDDLE_NOTE), covered)});
    for (std::size_t k = in.size() - tail; k < in.size(); ++k) out.push_back(std::move(in[k]));
    return out;
}

std::size_t covered_lines(const std::vector<Out>& out) {
    std::size_t removed = 0;
    for (const Out& o : out)
        if (o.is_note()) removed += o.covers;
    return removed;
}

// The shortened text, or std::nullopt when no step applied.
std::optional<std::string> shorten(std::string_view text, const EarlierBlocks& earlier,
                                   const std::vector<std::string>& names,
                                   const config::TextCompressionConfig& settings) {
    if (line_count_at_least(text, MAX_REPEATED_LINES + 1) <= MAX_REPEATED_LINES) return std::nullopt;
    const Lines lines = split_lines(text);
    std::vector<Out> out = reference_earlier_blocks(lines, earlier, names);
    out = collapse_runs(lines, std::move(out), MAX_REPEATED_LINES, 1, EarlierBlocks::same_line,
                        [](std::size_t n) { return fmt::format(fmt::runtime(REPEAT_NOTE), n); });
    const auto listing_limit =
        static_cast<std::size_t>(std::min<std::uint64_t>(settings.max_files_in_listing, lines.size()));
    out = collapse_runs(
        lines, std::move(out), listing_limit, listing_limit,
        [](std::string_view, std::string_view line) { return is_listing_line(without_line_feed(line)); },
        [](std::size_t n) { return fmt::format(fmt::runtime(LISTING_NOTE), n); });
    out = cut_middle(std::move(out),
                     static_cast<std::size_t>(std::min<std::uint64_t>(settings.max_text_lines, SIZE_MAX)));
    const std::size_t removed = covered_lines(out);
    if (removed == 0) return std::nullopt;
    metrics::count_shortened(removed);

    std::string result;
    result.reserve(text.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (!out[k].is_note()) {
            result.append(lines[out[k].line]);
            continue;
        }
        result.append(out[k].note);
        // A note in place of the text's last line ends as that line did.
        const bool last = k + 1 == out.size();
        if (!last || text.ends_with('\n')) result.push_back('\n');
    }
    return result;
}

bool shortened_role(types::MessageRole role, bool tool_results) {
    using types::MessageRole;
    return role == MessageRole::User ||
           (tool_results && (role == MessageRole::Tool || role == MessageRole::Function));
}

// The texts of a message: piece 0 of a plain text, or each text part at its own index.
template <class Visit>
void for_each_text(types::ChatMessage& message, Visit visit) {
    if (std::string* text = message.content.text()) {
        visit(std::size_t{0}, *text);
    } else if (auto* parts = message.content.parts()) {
        for (std::size_t k = 0; k < parts->size(); ++k)
            if ((*parts)[k].type == types::ContentPart::Type::Text) visit(k, (*parts)[k].text);
    }
}

bool worth_a_look(const std::vector<types::ChatMessage>& messages, bool tool_results) {
    for (const types::ChatMessage& message : messages) {
        if (!shortened_role(message.role, tool_results)) continue;
        if (const std::string* text = message.content.text()) {
            if (line_count_at_least(*text, MAX_REPEATED_LINES + 1) > MAX_REPEATED_LINES) return true;
        } else if (const auto* parts = message.content.parts()) {
            for (const types::ContentPart& part : *parts)
                if (part.type == types::ContentPart::Type::Text &&
                    line_count_at_least(part.text, MAX_REPEATED_LINES + 1) > MAX_REPEATED_LINES)
                    return true;
        }
    }
    return false;
}

}  // namespace

std::string ContextCompressor::compress(std::string_view text) const {
    const EarlierBlocks none;
    auto shortened = shorten(text, none, {}, settings_);
    return shortened ? std::move(*shortened) : std::string(text);
}

std::vector<types::TextEdit> ContextCompressor::compress_context(
    std::vector<types::ChatMessage>& messages, const std::vector<std::size_t>& numbers) const {
    std::vector<types::TextEdit> edits;
    // Most requests have nothing long enough to shorten: they cost one scan of their user texts.
    if (!worth_a_look(messages, settings_.tool_results)) return edits;
    EarlierBlocks earlier;
    // How notes name each message, made as the messages are reached: a note names only earlier ones.
    std::vector<std::string> names;
    names.reserve(messages.size());
    for (std::size_t m = 0; m < messages.size(); ++m) {
        types::ChatMessage& message = messages[m];
        const std::size_t number = m < numbers.size() ? numbers[m] : m + 1;
        names.push_back(
            number == 0 ? std::string(EARLIER_SYSTEM_TEXT)
                        : fmt::format(fmt::runtime(EARLIER_MESSAGE), number, types::role_name(message.role)));
        const bool shortened = shortened_role(message.role, settings_.tool_results);
        std::vector<std::string_view> sent;
        for_each_text(message, [&](std::size_t piece, std::string& text) {
            if (shortened) {
                if (auto shorter = shorten(text, earlier, names, settings_)) {
                    text = std::move(*shorter);
                    edits.push_back(types::TextEdit{m, piece, text});
                }
            }
            sent.push_back(text);
        });
        // A message's own texts become "earlier" only for the messages after it.
        for (std::string_view text : sent) earlier.add(m, text);
    }
    return edits;
}

}  // namespace gatrix::pipeline
