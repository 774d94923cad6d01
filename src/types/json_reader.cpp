#include "types/json_reader.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "types/json_escape.hpp"
#include "types/json_syntax.hpp"

namespace gatrix::types::detail {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The token of a scalar runs up to the next structural character, white space included.
std::string_view trimmed(std::string_view token) {
    while (!token.empty() && is_space(token.back())) token.remove_suffix(1);
    return token;
}

std::string_view token_of(od::value& v) {
    return trimmed(v.raw_json_token());
}
std::string_view token_of(od::document& d) {
    std::string_view token;
    return d.raw_json_token().get(token) ? std::string_view{} : trimmed(token);
}

// Decimal text to binary must not depend on the process locale.
locale_t c_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
    return loc;
}

// Keeps one member per key, the later one, in ascending byte order of the keys.
void normalise(JsonValue::Object& members) {
    const auto out_of_order = [](const auto& a, const auto& b) { return !(a.first < b.first); };
    if (std::adjacent_find(members.begin(), members.end(), out_of_order) == members.end()) {
        return;  // already in order, as a writer like ours leaves it
    }
    // Sorting positions by (key, position) puts the later of two equal keys last in its run.
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const int c = members[a].first.compare(members[b].first);
        return c < 0 || (c == 0 && a < b);
    });
    JsonValue::Object sorted;
    sorted.reserve(members.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k + 1 < order.size() && members[order[k + 1]].first == members[order[k]].first) continue;
        sorted.push_back(std::move(members[order[k]]));
    }
    members = std::move(sorted);
}

// The nearest value of type T to a JSON number's text. std::from_chars and the C library agree
// within the type's range; the C library's reading is kept for what lies beyond it (an underflow
// reads as zero or a subnormal, an overflow as infinity, which callers refuse).
template <class T>
T read_decimal(std::string_view token) {
    T value{};
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec == std::errc{} && end == token.data() + token.size()) return value;
    const std::string text(token);
    if constexpr (std::is_same_v<T, float>)
        return strtof_l(text.c_str(), nullptr, c_locale());
    else
        return strtod_l(text.c_str(), nullptr, c_locale());
}

}  // namespace

std::string Fault::path() const {
    std::string out;
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) out += *it;
    if (!out.empty() && out.front() == '.') out.erase(0, 1);
    return out;
}

bool Reader::fail(const char* at, std::string message) {
    fault.at = at;
    fault.message = std::move(message);
    return false;
}

bool Reader::fail(const char* at, simdjson::error_code code) {
    fault.at = at;
    fault.message = simdjson::error_message(code);
    return false;
}

bool Reader::key_of(od::field& field, std::string& scratch, std::string_view& key) {
    // The key ends at the last quote before the colon that precedes the value (the parser has
    // checked that colon), which is found without walking the key itself.
    const char* const first = reinterpret_cast<const char*>(field.key().raw());
    const char* last = field.value().raw_json_token().data() - 1;
    while (is_space(*last)) --last;  // now at the colon
    --last;
    while (is_space(*last)) --last;  // now at the closing quote
    const std::string_view raw(first, static_cast<std::size_t>(last - first));
    if (raw.find('\\') == std::string_view::npos) {
        key = raw;
        return true;
    }
    if (!unescape_string(raw, scratch)) return fail(first, "invalid escape");
    key = scratch;
    return true;
}

bool Reader::fail_untagged(const char* at, std::string_view type_name) {
    fault = Fault{};
    return fail(at, fmt::format("data did not match any variant of untagged enum {}", type_name));
}

// Numbers are read from their token rather than through the parser's number API: in the
// parser's version a floating-point number with 19 or more significant digits comes back as 0.
template <class V>
bool Reader::number(V& v, Number& out) {
    out.token = token_of(v);
    const std::string_view t = out.token;
    if (!is_json_number(t)) return fail(start(v), "invalid number");
    if (t.find_first_of(".eE") == std::string_view::npos) {
        const char* first = t.data();
        const char* last = t.data() + t.size();
        if (t.front() == '-') {
            if (std::from_chars(first, last, out.i).ec == std::errc{}) {
                out.kind = Number::Kind::Signed;
                return true;
            }
        } else if (std::from_chars(first, last, out.u).ec == std::errc{}) {
            // Below 2^63 an integer is signed, as the free JSON tree holds it.
            if (out.u <= static_cast<std::uint64_t>(INT64_MAX)) {
                out.kind = Number::Kind::Signed;
                out.i = static_cast<std::int64_t>(out.u);
            } else {
                out.kind = Number::Kind::Unsigned;
            }
            return true;
        }
        // Past 64 bits an integer reads as a double, as in other JSON readers.
    }
    out.d = read_decimal<double>(t);
    if (!std::isfinite(out.d)) return fail(start(v), "number out of range");
    out.kind = Number::Kind::Floating;
    return true;
}

template <class V>
bool Reader::found(V& v, od::json_type t, std::string& out) {
    switch (t) {
        case od::json_type::null: out = "null"; return true;
        case od::json_type::array: out = "sequence"; return true;
        case od::json_type::object: out = "map"; return true;
        case od::json_type::boolean: {
            bool b = false;
            if (auto err = v.get_bool().get(b)) return fail(start(v), err);
            out = b ? "boolean `true`" : "boolean `false`";
            return true;
        }
        case od::json_type::string: {
            std::string_view s;
            if (auto err = v.get_string().get(s)) return fail(start(v), err);
            out = "string ";
            append_json_string(out, s);
            return true;
        }
        case od::json_type::number: {
            Number n;
            if (!number(v, n)) return false;
            if (n.kind == Number::Kind::Signed)
                out = fmt::format("integer `{}`", n.i);
            else if (n.kind == Number::Kind::Unsigned)
                out = fmt::format("integer `{}`", n.u);
            else
                out = fmt::format("floating point `{}`", n.token);
            return true;
        }
    }
    return fail(start(v), "expected value");
}

template <class V>
bool Reader::type_error(V& v, od::json_type t, std::string_view what) {
    std::string text;
    if (!found(v, t, text)) return false;
    return fail(start(v), fmt::format("invalid type: {}, expected {}", text, what));
}

template bool Reader::type_error(od::value&, od::json_type, std::string_view);
template bool Reader::type_error(od::document&, od::json_type, std::string_view);

bool Reader::null_or_present(od::value& v, bool& present) {
    od::json_type t{};
    if (!type(v, t)) return false;
    present = t != od::json_type::null;
    if (present) return true;
    bool null = false;
    if (auto err = v.is_null().get(null)) return fail(start(v), err);
    return true;
}

// A string is read from its token: one copy, straight into `out`, instead of the parser's
// unescaping into its own buffer followed by a copy out of it. The parser must still step past
// the string: its skipping takes an unread string followed by a colon for a key, and would walk
// over text such as {"a":"b":]} without complaint.
template <class V>
bool Reader::string_content(V& v, std::string_view& content) {
    const std::string_view token = token_of(v);
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
        return fail(start(v), "invalid string");
    }
    od::raw_json_string raw;
    if (auto err = v.get_raw_json_string().get(raw)) return fail(start(v), err);
    content = token.substr(1, token.size() - 2);
    return true;
}

template <class V>
bool Reader::string_value(V& v, std::string& out) {
    std::string_view content;
    if (!string_content(v, content)) return false;
    if (content.find('\\') == std::string_view::npos) {
        out.assign(content);  // nothing to undo: most keys' values and many texts
        return true;
    }
    if (!unescape_string(content, out)) return fail(start(v), "invalid escape");
    return true;
}

bool Reader::pass_over(od::value& v) {
    if (*start(v) != '"') return true;  // the parser skips anything else soundly
    std::string_view content;
    return string_content(v, content);
}

bool Reader::string(od::value& v, std::string& out) {
    const char* at = start(v);
    if (*at == '"') return string_value(v, out);
    od::json_type t{};
    if (!type(v, t)) return false;
    return type_error(v, t, "a string");
}

bool Reader::boolean(od::value& v, bool& out) {
    od::json_type t{};
    if (!type(v, t)) return false;
    if (t != od::json_type::boolean) return type_error(v, t, "a boolean");
    if (auto err = v.get_bool().get(out)) return fail(start(v), err);
    return true;
}

bool Reader::unsigned_value(od::value& v, std::uint64_t max, std::string_view what, std::uint64_t& out) {
    // The common case, a plain integer in range, as the parser reads it (it refuses what JSON
    // refuses: leading zeros, a sign, a fraction, an exponent, a following non-delimiter, and
    // leaves the value unread then); anything else goes the long way, which names the fault.
    std::uint64_t quick = 0;
    if (v.get_uint64().get(quick) == simdjson::SUCCESS && quick <= max) {
        out = quick;
        return true;
    }
    od::json_type t{};
    if (!type(v, t)) return false;
    if (t != od::json_type::number) return type_error(v, t, what);
    Number n;
    if (!number(v, n)) return false;
    const auto out_of_range = [&](const std::string& digits) {
        return fail(start(v), fmt::format("invalid value: integer `{}`, expected {}", digits, what));
    };
    switch (n.kind) {
        case Number::Kind::Signed:
            if (n.i < 0 || static_cast<std::uint64_t>(n.i) > max) return out_of_range(std::to_string(n.i));
            out = static_cast<std::uint64_t>(n.i);
            return true;
        case Number::Kind::Unsigned:
            if (n.u > max) return out_of_range(std::to_string(n.u));
            out = n.u;
            return true;
        case Number::Kind::Floating: break;
    }
    return fail(start(v), fmt::format("invalid type: floating point `{}`, expected {}", n.token, what));
}

bool Reader::u32(od::value& v, std::uint32_t& out) {
    std::uint64_t wide = 0;
    if (!unsigned_value(v, UINT32_MAX, "u32", wide)) return false;
    out = static_cast<std::uint32_t>(wide);
    return true;
}

bool Reader::u64(od::value& v, std::uint64_t& out) {
    return unsigned_value(v, UINT64_MAX, "u64", out);
}

bool Reader::f32(od::value& v, float& out) {
    od::json_type t{};
    if (!type(v, t)) return false;
    if (t != od::json_type::number) return type_error(v, t, "f32");
    Number n;
    if (!number(v, n)) return false;
    switch (n.kind) {
        case Number::Kind::Signed: out = static_cast<float>(n.i); return true;
        case Number::Kind::Unsigned: out = static_cast<float>(n.u); return true;
        case Number::Kind::Floating: break;
    }
    // From the decimal text straight to single precision: going through a double would round
    // twice and can miss the nearest float.
    out = read_decimal<float>(n.token);
    if (!std::isfinite(out)) {
        return fail(start(v), fmt::format("invalid value: floating point `{}`, expected f32", n.token));
    }
    return true;
}

bool Reader::walk(od::value& v) {
    od::json_type t{};
    if (!type(v, t)) return false;
    switch (t) {
        case od::json_type::object:
            return object(v, "map", [](std::string_view, od::value&) { return Step::Unknown; });
        case od::json_type::array:
            return array(v, [this](od::value& element, std::size_t) { return walk(element); });
        case od::json_type::string: {
            std::string_view content;
            if (!string_content(v, content)) return false;
            if (content.find('\\') == std::string_view::npos) return true;  // nothing more to check
            std::string scratch;
            if (!unescape_string(content, scratch)) return fail(start(v), "invalid escape");
            return true;
        }
        case od::json_type::number:
            // Only the form matters here: a number beyond the double range is still JSON.
            if (!is_json_number(token_of(v))) return fail(start(v), "invalid number");
            return true;
        case od::json_type::boolean: {
            bool b = false;
            if (auto err = v.get_bool().get(b)) return fail(start(v), err);
            return true;
        }
        case od::json_type::null: {
            bool present = false;
            return null_or_present(v, present);
        }
    }
    return fail(start(v), "expected value");
}

template <class V>
bool Reader::json_any(V& v, JsonValue& out) {
    od::json_type t{};
    if (!type(v, t)) return false;
    switch (t) {
        case od::json_type::null: {
            bool null = false;
            if (auto err = v.is_null().get(null)) return fail(start(v), err);
            if (!null) return fail(start(v), "expected value");
            out.value = nullptr;
            return true;
        }
        case od::json_type::boolean: {
            bool b = false;
            if (auto err = v.get_bool().get(b)) return fail(start(v), err);
            out.value = b;
            return true;
        }
        case od::json_type::number: {
            Number n;
            if (!number(v, n)) return false;
            if (n.kind == Number::Kind::Signed)
                out.value = n.i;
            else if (n.kind == Number::Kind::Unsigned)
                out.value = n.u;
            else
                out.value = n.d;
            return true;
        }
        case od::json_type::string: return string_value(v, out.value.emplace<std::string>());
        case od::json_type::array: {
            // Each element is read in place at the back of the list; nothing else touches the
            // list while it is read, so the reference stays good. (Counting the elements first
            // would re-walk every subtree once per level of nesting.)
            JsonValue::Array items;
            const bool ok = array(
                v, [&](od::value& element, std::size_t) { return json(element, items.emplace_back()); });
            if (!ok) return false;
            out.value = std::move(items);
            return true;
        }
        case od::json_type::object: {
            JsonValue::Object members;
            const bool ok = object(v, "map", [&](std::string_view key, od::value& value) {
                auto& member = members.emplace_back(std::string(key), JsonValue{});
                return json(value, member.second) ? Step::Taken : Step::Failed;
            });
            if (!ok) return false;
            normalise(members);
            out.value = std::move(members);
            return true;
        }
    }
    return fail(start(v), "expected value");
}

bool Reader::json(od::value& v, JsonValue& out) {
    return json_any(v, out);
}

bool Reader::json_root(od::document& d, std::string_view text, JsonValue& out) {
    od::json_type t{};
    if (!type(d, t)) return false;
    if (t != od::json_type::object && t != od::json_type::array) {
        // The parser is lenient about what follows a scalar document ("null`" passes), so a
        // scalar document gets the strict check; it is short work for a single scalar.
        if (auto fault = find_syntax_fault(text)) return fail(text.data() + fault->offset, fault->message);
        return json_any(d, out);
    }
    if (!json_any(d, out)) return false;
    const char* rest = nullptr;
    if (d.current_location().get(rest) == simdjson::OUT_OF_BOUNDS) return true;
    return fail(rest, "trailing characters");
}

bool Reader::root_members(od::document& d, std::string_view text, std::span<const std::string_view> names,
                          std::vector<std::optional<JsonValue>>& out) {
    out.assign(names.size(), std::nullopt);
    od::json_type t{};
    if (!type(d, t)) return false;
    if (t != od::json_type::object) {
        JsonValue whole;  // checked all the same; it has no members
        return json_root(d, text, whole);
    }
    JsonValue unwanted;  // read and checked like the rest, then dropped
    const bool ok = object(d, "map", [&](std::string_view key, od::value& value) {
        JsonValue* into = &unwanted;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == key) {
                out[i] = JsonValue{nullptr};  // a later member of the same name replaces it
                into = &*out[i];
                break;
            }
        }
        return json(value, *into) ? Step::Taken : Step::Failed;
    });
    if (!ok) return false;
    const char* rest = nullptr;
    if (d.current_location().get(rest) == simdjson::OUT_OF_BOUNDS) return true;
    return fail(rest, "trailing characters");
}

}  // namespace gatrix::types::detail
