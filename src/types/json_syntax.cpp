#include "types/json_syntax.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace gatrix::types::detail {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the JSON number at the start of `s`, or 0 when it does not start with one.
std::size_t number_length(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size() || !is_digit(s[i])) return 0;
    if (s[i] == '0') {
        ++i;
    } else {
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (i >= s.size() || !is_digit(s[i])) return 0;
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= s.size() || !is_digit(s[i])) return 0;
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    return i;
}

// Length of the well-formed UTF-8 sequence at the start of `s` (lead byte >= 0x80), or 0.
std::size_t utf8_length(std::string_view s) {
    const auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    const auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
    const unsigned lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = lead == 0xED ? 0x9F : 0xBF;  // no encoded surrogates
        return byte(1) >= lo && byte(1) <= hi && cont(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
        return byte(1) >= lo && byte(1) <= hi && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

class Checker {
public:
    explicit Checker(std::string_view text) : s_(text) {}

    std::optional<SyntaxFault> run() {
        enum class State { Value, Key, After };
        State state = State::Value;
        skip_space();
        for (;;) {
            switch (state) {
                case State::Value: {
                    if (at_end()) return fault(i_, "EOF while parsing a value", true);
                    const char c = s_[i_];
                    if (c == '{' || c == '[') {
                        ++i_;
                        skip_space();
                        if (!at_end() && s_[i_] == (c == '{' ? '}' : ']')) {
                            ++i_;
                            state = State::After;
                            break;
                        }
                        stack_.push_back(Frame{c == '{', 0, {}});
                        state = c == '{' ? State::Key : State::Value;
                        break;
                    }
                    if (!scalar()) return fault_;
                    state = State::After;
                    break;
                }
                case State::Key: {
                    if (at_end()) return fault(i_, "EOF while parsing an object", false);
                    if (s_[i_] != '"') return fault(i_, "key must be a string", false);
                    const std::size_t start = i_ + 1;
                    if (!string()) return fault_;
                    stack_.back().key.assign(s_.substr(start, i_ - 1 - start));
                    skip_space();
                    if (at_end()) return fault(i_, "EOF while parsing an object", true);
                    if (s_[i_] != ':') return fault(i_, "expected `:`", true);
                    ++i_;
                    skip_space();
                    state = State::Value;
                    break;
                }
                case State::After: {
                    skip_space();
                    if (stack_.empty()) {
                        if (!at_end()) return fault(i_, "trailing characters", false);
                        return std::nullopt;
                    }
                    Frame& top = stack_.back();
                    if (at_end()) {
                        return fault(i_, top.object ? "EOF while parsing an object" : "EOF while parsing a list",
                                     false);
                    }
                    const char c = s_[i_];
                    if (c == ',') {
                        ++i_;
                        skip_space();
                        if (!at_end() && (s_[i_] == '}' || s_[i_] == ']')) {
                            return fault(i_, "trailing comma", false);
                        }
                        ++top.index;
                        state = top.object ? State::Key : State::Value;
                    } else if (c == (top.object ? '}' : ']')) {
                        ++i_;
                        stack_.pop_back();
                    } else {
                        return fault(i_, top.object ? "expected `,` or `}`" : "expected `,` or `]`", false);
                    }
                    break;
                }
            }
        }
    }

private:
    struct Frame {
        bool object = false;
        std::size_t index = 0;
        std::string key;  // the current member's key as written (escapes not undone)
    };

    bool at_end() const { return i_ >= s_.size(); }
    void skip_space() {
        while (!at_end() && is_space(s_[i_])) ++i_;
    }

    // `inside` tells whether the fault lies within the current member or element (its path
    // includes that member) or between members (the path is the container's).
    std::optional<SyntaxFault> fault(std::size_t at, std::string message, bool inside) {
        SyntaxFault f;
        f.offset = at;
        f.message = std::move(message);
        for (std::size_t d = 0; d < stack_.size(); ++d) {
            if (d + 1 == stack_.size() && !inside) break;
            const Frame& frame = stack_[d];
            if (frame.object) {
                if (!f.path.empty()) f.path.push_back('.');
                f.path.append(frame.key);
            } else {
                f.path.append("[").append(std::to_string(frame.index)).append("]");
            }
        }
        fault_ = std::move(f);
        return fault_;
    }

    bool fail(std::size_t at, std::string message) {
        fault(at, std::move(message), true);
        return false;
    }

    bool scalar() {
        const char c = s_[i_];
        if (c == '"') return string();
        if (c == '-' || is_digit(c)) {
            const std::size_t n = number_length(s_.substr(i_));
            if (n == 0) return fail(i_, "invalid number");
            i_ += n;
            return true;
        }
        for (std::string_view word : {"true", "false", "null"}) {
            if (c == word[0]) {
                if (s_.substr(i_, word.size()) != word) return fail(i_, "expected ident");
                i_ += word.size();
                return true;
            }
        }
        return fail(i_, "expected value");
    }

    // At the opening quote; ends after the closing quote.
    bool string() {
        ++i_;
        for (;;) {
            if (at_end()) return fail(i_, "EOF while parsing a string");
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return fail(i_, "control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                if (!escape()) return false;
                continue;
            }
            if (c >= 0x80) {
                const std::size_t n = utf8_length(s_.substr(i_));
                if (n == 0) return fail(i_, "invalid UTF-8");
                i_ += n;
                continue;
            }
            ++i_;
        }
    }

    // Reads "\uXXXX" at i_ into `unit`; false when it is not one.
    bool unicode_escape(unsigned& unit) {
        if (s_.substr(i_, 2) != "\\u") return false;
        unit = 0;
        for (std::size_t k = 2; k < 6; ++k) {
            const int h = i_ + k < s_.size() ? hex_value(s_[i_ + k]) : -1;
            if (h < 0) return false;
            unit = unit * 16 + static_cast<unsigned>(h);
        }
        return true;
    }

    bool escape() {
        const std::size_t start = i_;
        if (i_ + 1 >= s_.size()) return fail(i_ + 1, "EOF while parsing a string");
        const char e = s_[i_ + 1];
        if (e != 'u') {
            if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return fail(start, "invalid escape");
            }
            i_ += 2;
            return true;
        }
        unsigned unit = 0;
        if (!unicode_escape(unit)) return fail(start, "invalid escape");
        i_ += 6;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(start, "lone trailing surrogate in hex escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            unsigned low = 0;
            if (!unicode_escape(low) || low < 0xDC00 || low > 0xDFFF) {
                return fail(start, "lone leading surrogate in hex escape");
            }
            i_ += 6;
        }
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::vector<Frame> stack_;
    std::optional<SyntaxFault> fault_;
};

}  // namespace

std::optional<SyntaxFault> find_syntax_fault(std::string_view text) { return Checker(text).run(); }

namespace {

bool read_hex4(std::string_view s, std::size_t at, unsigned& unit) {
    if (at + 4 > s.size()) return false;
    unit = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const int h = hex_value(s[k]);
        if (h < 0) return false;
        unit = unit * 16 + static_cast<unsigned>(h);
    }
    return true;
}

// Copies `raw` up to its first backslash to `d` (advanced past what it wrote); returns how many
// bytes it took. Runs between escapes are short in code-heavy text, so words are copied and
// searched eight bytes at a time rather than through a library call per run. A word is copied
// whole even when it holds the backslash: `d` never runs ahead of the source position, so the
// bytes past the backslash land inside the buffer and are overwritten afterwards.
std::size_t copy_to_backslash(std::string_view raw, char*& d) {
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ONES = 0x0101010101010101ull;
        constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
        while (raw.size() - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, raw.data() + i, sizeof w);
            std::memcpy(d, &w, sizeof w);
            const std::uint64_t v = w ^ (0x5C * ONES);
            if (const std::uint64_t flags = (v - ONES) & ~v & HIGHS) {
                const std::size_t k = static_cast<std::size_t>(std::countr_zero(flags)) >> 3;
                d += k;
                return i + k;
            }
            i += 8;
            d += 8;
        }
    }
    while (i < raw.size() && raw[i] != '\\') *d++ = raw[i++];
    return i;
}

char* put_utf8(char* d, unsigned cp) {
    if (cp < 0x80) {
        *d++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *d++ = static_cast<char>(0xC0 | (cp >> 6));
        *d++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *d++ = static_cast<char>(0xE0 | (cp >> 12));
        *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *d++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *d++ = static_cast<char>(0xF0 | (cp >> 18));
        *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *d++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return d;
}

}  // namespace

bool unescape_string(std::string_view raw, std::string& out) {
    // Every escape is at least as long as what it stands for, so the raw size bounds the result.
    bool ok = true;
    out.resize_and_overwrite(raw.size(), [&](char* const buf, std::size_t) -> std::size_t {
        char* d = buf;
        std::size_t i = 0;
        for (;;) {
            i += copy_to_backslash(raw.substr(i), d);
            if (i >= raw.size()) break;
            if (i + 1 >= raw.size()) return ok = false, 0;
            const char e = raw[i + 1];
            i += 2;
            switch (e) {
                case '"': *d++ = '"'; break;
                case '\\': *d++ = '\\'; break;
                case '/': *d++ = '/'; break;
                case 'b': *d++ = '\b'; break;
                case 'f': *d++ = '\f'; break;
                case 'n': *d++ = '\n'; break;
                case 'r': *d++ = '\r'; break;
                case 't': *d++ = '\t'; break;
                case 'u': {
                    unsigned unit = 0;
                    if (!read_hex4(raw, i, unit)) return ok = false, 0;
                    i += 4;
                    if (unit >= 0xDC00 && unit <= 0xDFFF) return ok = false, 0;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        unsigned low = 0;
                        if (i + 2 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u' || !read_hex4(raw, i + 2, low) ||
                            low < 0xDC00 || low > 0xDFFF) {
                            return ok = false, 0;
                        }
                        i += 6;
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    }
                    d = put_utf8(d, unit);
                    break;
                }
                default: return ok = false, 0;
            }
        }
        return static_cast<std::size_t>(d - buf);
    });
    return ok;
}

bool is_json_number(std::string_view token) {
    return !token.empty() && number_length(token) == token.size();
}

LineColumn line_column(std::string_view text, std::size_t offset) {
    LineColumn at;
    const std::size_t end = offset < text.size() ? offset : text.size();
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++at.line;
            at.column = 1;
        } else {
            ++at.column;
        }
    }
    return at;
}

}  // namespace gatrix::types::detail
