#include "server/usage_tap.hpp"

#include <cstring>
#include <utility>

namespace gatrix::server {
namespace {

// A kept buffer larger than this is given back when its event or answer is done.
constexpr std::size_t KEEP_CAPACITY = 64 * 1024;
// How many `usage` keys of a tail are tried, last first, before giving up.
constexpr int MAX_TAIL_CANDIDATES = 8;

constexpr std::string_view USAGE_KEY = "\"usage\"";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void release(std::string& buffer) {
    if (buffer.capacity() > KEEP_CAPACITY)
        std::string().swap(buffer);
    else
        buffer.clear();
}

// The next line end (CR or LF) in `text` from `from`, or npos.
std::size_t line_end(std::string_view text, std::size_t from) {
    const char* begin = text.data() + from;
    const std::size_t left = text.size() - from;
    const void* lf = std::memchr(begin, '\n', left);
    const std::size_t before_lf = lf ? static_cast<const char*>(lf) - begin : left;
    const void* cr = std::memchr(begin, '\r', before_lf);
    if (cr) return from + (static_cast<const char*>(cr) - begin);
    return lf ? from + before_lf : std::string_view::npos;
}

// Calls `visit(i)` for each byte of `text` from `from` on that stands outside a JSON string
// (`from` outside any string), until it returns true; that byte's index, or npos.
template <class Visit>
std::size_t find_outside_strings(std::string_view text, std::size_t from, Visit visit) {
    bool in_string = false;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (visit(i)) {
            return i;
        }
    }
    return std::string_view::npos;
}

// One past the end of the object or array that opens at `at` in a JSON fragment (`at` outside
// any string), or npos when it does not close within the fragment.
std::size_t container_end(std::string_view text, std::size_t at) {
    int depth = 0;
    const std::size_t last = find_outside_strings(text, at, [&](std::size_t i) {
        const char c = text[i];
        if (c == '{' || c == '[') ++depth;
        return (c == '}' || c == ']') && --depth == 0;
    });
    return last == std::string_view::npos ? last : last + 1;
}

// Whether the members that follow a member's value (from `from`, outside any string) close the
// object that holds it, and that closing brace is the last byte of the text but white space: the
// member is then one of the top-level object's.
bool closes_the_text(std::string_view text, std::size_t from) {
    int depth = 0;
    const std::size_t closing = find_outside_strings(text, from, [&](std::size_t i) {
        const char c = text[i];
        if (c == '{' || c == '[') ++depth;
        return (c == '}' || c == ']') && depth-- == 0;
    });
    if (closing == std::string_view::npos || text[closing] != '}') return false;
    for (std::size_t j = closing + 1; j < text.size(); ++j)
        if (!is_space(text[j])) return false;
    return true;
}

// The text of the top-level `usage` object in the last bytes of a JSON object, or empty.
std::string_view top_level_usage(std::string_view tail) {
    std::size_t at = tail.size();
    for (int tried = 0; tried < MAX_TAIL_CANDIDATES && at > 0; ++tried) {
        at = tail.rfind(USAGE_KEY, at - 1);
        if (at == std::string_view::npos) return {};
        // A quote after an odd number of backslashes is inside a string.
        std::size_t slashes = 0;
        while (slashes < at && tail[at - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 != 0) continue;
        std::size_t i = at + USAGE_KEY.size();
        while (i < tail.size() && is_space(tail[i])) ++i;
        if (i >= tail.size() || tail[i] != ':') continue;
        ++i;
        while (i < tail.size() && is_space(tail[i])) ++i;
        if (i >= tail.size() || tail[i] != '{') continue;
        const std::size_t end = container_end(tail, i);
        if (end == std::string_view::npos || !closes_the_text(tail, end)) continue;
        return tail.substr(i, end - i);
    }
    return {};
}

}  // namespace

UsageTap::UsageTap(metrics::ClientProtocol protocol, Framing framing)
    : protocol_(protocol), framing_(framing) {}

std::optional<UsageTap> UsageTap::for_protocol(std::string_view name, Framing framing) {
    const auto protocol = protocol_named(name);
    if (!protocol) return std::nullopt;
    return std::optional<UsageTap>(std::in_place, *protocol, framing);
}

UsageTap::UsageTap(UsageTap&& other) noexcept
    : protocol_(other.protocol_),
      framing_(other.framing_),
      reading_(other.reading_),
      done_(std::exchange(other.done_, true)),
      carry_(std::move(other.carry_)),
      line_empty_(other.line_empty_),
      after_cr_(other.after_cr_),
      oversized_(other.oversized_),
      tail_(std::move(other.tail_)),
      body_bytes_(other.body_bytes_) {}

UsageTap::~UsageTap() {
    count();
}

void UsageTap::feed(std::string_view piece) {
    if (done_ || piece.empty()) return;
    if (framing_ == Framing::EventStream)
        feed_events(piece);
    else
        feed_tail(piece);
}

void UsageTap::finish() {
    if (done_) return;
    if (framing_ == Framing::Json) read_tail();
    count();
    release(carry_);
    release(data_);
    release(tail_);
}

void UsageTap::count() {
    if (done_) return;
    done_ = true;
    count_usage(protocol_, reading_);
}

void UsageTap::feed_events(std::string_view piece) {
    std::size_t i = 0;
    if (after_cr_) {
        after_cr_ = false;
        if (piece[0] == '\n') i = 1;  // the second byte of a CRLF split between pieces
    }
    std::size_t event_start = i;
    while (i < piece.size()) {
        const std::size_t end = line_end(piece, i);
        if (end == std::string_view::npos) {
            line_empty_ = false;
            break;
        }
        if (end > i) line_empty_ = false;
        std::size_t next = end + 1;
        if (piece[end] == '\r') {
            if (next == piece.size())
                after_cr_ = true;
            else if (piece[next] == '\n')
                ++next;
        }
        if (line_empty_) {
            end_event(piece.substr(event_start, end - event_start));
            event_start = next;
        }
        line_empty_ = true;
        i = next;
    }
    if (event_start < piece.size()) keep_event(piece.substr(event_start));
}

void UsageTap::keep_event(std::string_view part) {
    if (oversized_) return;
    if (carry_.size() + part.size() > MAX_EVENT_BYTES) {
        oversized_ = true;
        release(carry_);
        return;
    }
    carry_.append(part);
}

void UsageTap::end_event(std::string_view rest) {
    if (!oversized_ && carry_.size() + rest.size() <= MAX_EVENT_BYTES) {
        if (carry_.empty()) {
            read_event(rest);  // the whole event is in this piece: read in place
        } else {
            carry_.append(rest);
            read_event(carry_);
        }
    }
    oversized_ = false;
    release(carry_);
}

void UsageTap::read_event(std::string_view event) {
    // The data lines' values, joined by LF; a view of the one value when there is only one.
    std::string_view data;
    std::size_t data_lines = 0;
    for (std::size_t i = 0; i < event.size();) {
        std::size_t end = line_end(event, i);
        if (end == std::string_view::npos) end = event.size();
        std::string_view line = event.substr(i, end - i);
        i = end + 1;
        if (i < event.size() && event[end] == '\r' && event[i] == '\n') ++i;
        if (!line.starts_with("data")) continue;
        line.remove_prefix(4);
        if (!line.empty() && line[0] != ':') continue;  // another field whose name starts "data"
        if (!line.empty()) line.remove_prefix(1);
        if (!line.empty() && line[0] == ' ') line.remove_prefix(1);
        if (++data_lines == 1) {
            data = line;
            continue;
        }
        if (data_lines == 2) data_.assign(data);
        data_ += '\n';
        data_.append(line);
        data = data_;
    }
    if (data_lines > 0 && may_hold_usage(data)) reading_.update(read_usage(protocol_, data));
    if (data_lines > 1) release(data_);
}

void UsageTap::feed_tail(std::string_view piece) {
    body_bytes_ += piece.size();
    if (piece.size() >= TAIL_BYTES) {
        tail_.assign(piece.substr(piece.size() - TAIL_BYTES));
        return;
    }
    if (tail_.size() + piece.size() > 2 * TAIL_BYTES)
        tail_.erase(0, tail_.size() + piece.size() - TAIL_BYTES);
    tail_.append(piece);
}

void UsageTap::read_tail() {
    if (!may_hold_usage(tail_)) return;
    if (body_bytes_ == tail_.size()) {
        reading_.update(read_usage(protocol_, tail_));
        return;
    }
    const std::string_view usage = top_level_usage(tail_);
    if (usage.empty()) return;
    // The usage object on its own reads as a whole answer's usage in every protocol.
    std::string answer = "{\"usage\":";
    answer.append(usage);
    answer += '}';
    reading_.update(read_usage(protocol_, answer));
}

}  // namespace gatrix::server
