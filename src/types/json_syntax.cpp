#include "types/json_syntax.hpp"

#include <vector>

#include "text/utf8.hpp"

namespace gatrix::types::detail {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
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
                        push(c == '{');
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
                    if (Frame* top = top_frame()) top->key = s_.substr(start, i_ - 1 - start);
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
                    if (kinds_.empty()) {
                        if (!at_end()) return fault(i_, "trailing characters", false);
                        return std::nullopt;
                    }
                    const bool object = kinds_.back();
                    if (at_end()) {
                        return fault(i_, object ? "EOF while parsing an object" : "EOF while parsing a list",
                                     false);
                    }
                    const char c = s_[i_];
                    if (c == ',') {
                        ++i_;
                        skip_space();
                        if (!at_end() && (s_[i_] == '}' || s_[i_] == ']')) {
                            return fault(i_, "trailing comma", false);
                        }
                        if (Frame* top = top_frame()) ++top->index;
                        state = object ? State::Key : State::Value;
                    } else if (c == (object ? '}' : ']')) {
                        ++i_;
                        pop();
                    } else {
                        return fault(i_, object ? "expected `,` or `}`" : "expected `,` or `]`", false);
                    }
                    break;
                }
            }
        }
    }

private:
    // Nesting is tracked a bit per level (any depth is checked); the path only over the first
    // PATH_DEPTH levels, so a text of nothing but brackets costs little memory to check.
    static constexpr std::size_t PATH_DEPTH = 128;

    struct Frame {
        bool object = false;
        std::size_t index = 0;
        std::string_view key;  // the current member's key as written (escapes not undone)
    };

    void push(bool object) {
        kinds_.push_back(object);
        if (kinds_.size() <= PATH_DEPTH) frames_.push_back(Frame{object, 0, {}});
    }
    void pop() {
        if (kinds_.size() <= PATH_DEPTH) frames_.pop_back();
        kinds_.pop_back();
    }
    Frame* top_frame() { return kinds_.size() <= PATH_DEPTH ? &frames_.back() : nullptr; }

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
        for (std::size_t d = 0; d < frames_.size(); ++d) {
            if (d + 1 == kinds_.size() && !inside) break;
            const Frame& frame = frames_[d];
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
                char32_t code_point = 0;
                const std::size_t n = text::utf8_sequence(s_, i_, code_point);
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
    std::vector<bool> kinds_;  // per open container: object (true) or array
    std::vector<Frame> frames_;
    std::optional<SyntaxFault> fault_;
};

}  // namespace

std::optional<SyntaxFault> find_syntax_fault(std::string_view text) {
    return Checker(text).run();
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
