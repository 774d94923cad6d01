#pragma once
// Internal to the types module: typed reading over simdjson On-Demand. Every value the reader
// is handed is either read by type or walked through completely, so a document that decodes
// has been checked from its first byte to its last. A failure is recorded once, in `fault`,
// and every caller returns false from then on; the path is gathered on the way out, so the
// successful road never builds one.

#include <fmt/format.h>
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "types/json_value.hpp"

namespace gatrix::types::detail {

namespace od = simdjson::ondemand;

// Containers nested deeper than this are refused, which bounds the recursion of the reader and
// of everything that later walks a value tree.
inline constexpr int MAX_DEPTH = 128;

struct Fault {
    const char* at = nullptr;           // where in the parsed buffer
    std::string message;                // without the position
    std::vector<std::string> segments;  // innermost first: ".content", "[0]", ".messages"

    // "messages[0].content"; empty for the document itself.
    std::string path() const;
};

enum class Step { Taken, Unknown, Failed };

class Reader {
public:
    Fault fault;

    // Both record the fault and return false, so a caller can `return fail(...)`.
    bool fail(const char* at, std::string message);
    bool fail(const char* at, simdjson::error_code code);
    // Replaces whatever a rejected form recorded by the one message of an untagged type.
    bool fail_untagged(const char* at, std::string_view type_name);

    static const char* start(od::value& v) { return v.raw_json_token().data(); }
    static const char* start(od::document& d) {
        std::string_view token;
        return d.raw_json_token().get(token) ? nullptr : token.data();
    }

    template <class V>
    bool type(V& v, od::json_type& t) {
        if (auto err = v.type().get(t)) return fail(start(v), err);
        return true;
    }

    // "invalid type: {found}, expected {what}". Instantiated for od::value and od::document.
    template <class V>
    bool type_error(V& v, od::json_type t, std::string_view what);
    // "duplicate field `{key}`" at the repeated value.
    bool duplicate(od::value& v, std::string_view key) {
        return fail(start(v), fmt::format("duplicate field `{}`", key));
    }
    // Marks `bit` in `seen`; false (with the duplicate fault) when it was already there.
    bool first_time(unsigned& seen, unsigned bit, od::value& v, std::string_view key) {
        if (seen & bit) return duplicate(v, key);
        seen |= bit;
        return true;
    }

    // For an optional field: consumes a null (present = false) or leaves any other value.
    bool null_or_present(od::value& v, bool& present);

    bool string(od::value& v, std::string& out);
    bool boolean(od::value& v, bool& out);
    bool u32(od::value& v, std::uint32_t& out);
    bool u64(od::value& v, std::uint64_t& out);
    bool f32(od::value& v, float& out);
    // Leaves a value unread for the parser to skip, stepping past it when it is a string (see
    // string_content in the .cpp); the value must be checked through elsewhere.
    bool pass_over(od::value& v);
    // A value nobody asked for: checked through, kept nowhere.
    bool walk(od::value& v);
    // Free JSON.
    bool json(od::value& v, JsonValue& out);
    // Free JSON as a whole document; `text` is the document's text (in the parsed buffer).
    bool json_root(od::document& d, std::string_view text, JsonValue& out);
    // The document checked as by json_root, keeping of an object only the members named in
    // `names` (see decode_members).
    bool root_members(od::document& d, std::string_view text, std::span<const std::string_view> names,
                      std::vector<std::optional<JsonValue>>& out);

    // Calls on_field(key, value) -> Step for each member; Step::Unknown members are walked.
    template <class V, class F>
    bool object(V& v, std::string_view what, F&& on_field) {
        od::json_type t{};
        if (!type(v, t)) return false;
        if (t != od::json_type::object) return type_error(v, t, what);
        od::object obj;
        if (!enter(start(v))) return false;
        if (auto err = v.get_object().get(obj)) return fail(start(v), err);
        if (!members(obj, on_field)) return false;
        leave();
        return true;
    }

    template <class F>
    bool members(od::object& obj, F&& on_field) {
        std::string scratch;  // only for keys with escapes
        for (auto member : obj) {
            od::field field;
            if (auto err = std::move(member).get(field)) return fail(nullptr, err);
            std::string_view key;
            if (!key_of(field, scratch, key)) return false;
            od::value& value = field.value();
            Step step = on_field(key, value);
            if (step == Step::Unknown) step = walk(value) ? Step::Taken : Step::Failed;
            if (step == Step::Failed) {
                fault.segments.push_back(fmt::format(".{}", key));
                return false;
            }
        }
        return true;
    }

    // Calls on_element(value, index) -> bool for each element.
    template <class V, class F>
    bool array(V& v, F&& on_element) {
        od::json_type t{};
        if (!type(v, t)) return false;
        if (t != od::json_type::array) return type_error(v, t, "a sequence");
        od::array arr;
        if (!enter(start(v))) return false;
        if (auto err = v.get_array().get(arr)) return fail(start(v), err);
        std::size_t index = 0;
        for (auto element : arr) {
            od::value value;
            if (auto err = std::move(element).get(value)) return fail(nullptr, err);
            if (!on_element(value, index)) {
                fault.segments.push_back(fmt::format("[{}]", index));
                return false;
            }
            ++index;
        }
        leave();
        return true;
    }

    // A member's key, read from the text: a view into the buffer when it has no escape (the
    // common case, and no copy), otherwise unescaped into `scratch`.
    bool key_of(od::field& field, std::string& scratch, std::string_view& key);

    bool enter(const char* at) {
        if (++depth_ > MAX_DEPTH) return fail(at, "recursion limit exceeded");
        return true;
    }
    void leave() { --depth_; }

private:
    struct Number {
        enum class Kind { Signed, Unsigned, Floating } kind = Kind::Signed;
        std::int64_t i = 0;
        std::uint64_t u = 0;
        double d = 0;
        std::string_view token;
    };
    template <class V>
    bool number(V& v, Number& out);
    template <class V>
    bool string_content(V& v, std::string_view& content);
    template <class V>
    bool string_value(V& v, std::string& out);
    template <class V>
    bool json_any(V& v, JsonValue& out);
    bool unsigned_value(od::value& v, std::uint64_t max, std::string_view what, std::uint64_t& out);
    template <class V>
    bool found(V& v, od::json_type t, std::string& out);

    int depth_ = 0;
};

}  // namespace gatrix::types::detail
