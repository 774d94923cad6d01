#pragma once
// Internal to the types module: the record decoders, one function per record, on top of the
// typed reading helpers. Each returns false after recording the first fault in `fault`.

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/chat.hpp"
#include "types/json.hpp"
#include "types/json_reader.hpp"
#include "types/json_span.hpp"
#include "types/neutral_request.hpp"

namespace gatrix::types::detail {

// A role as a protocol names it on the wire.
struct RoleName {
    std::string_view name;
    MessageRole role;
};

// The role `names` gives `name`; none when it gives none.
std::optional<MessageRole> role_named(std::span<const RoleName> names, std::string_view name);

// A content of a protocol that reads its pieces itself: a string, a list of pieces, or neither
// (absent, null, any other value), before the protocol says what becomes of it.
template <class Piece>
struct ReadContent {
    enum class Form { None, Text, List };
    Form form = Form::None;
    std::string text;
    std::size_t at = NeutralRequest::NONE;  // Text: where its JSON string starts
    std::vector<Piece> pieces;
};

class Decoder : public Reader {
public:
    // When set, decoding a request records where its model and message contents stand,
    // as offsets from `base`.
    RequestLayout* layout = nullptr;
    const char* base = nullptr;

    bool request(od::object& obj, const char* at, ChatCompletionRequest& out);
    bool response(od::object& obj, const char* at, ChatCompletionResponse& out);

    bool message(od::value& v, ChatMessage& out);
    bool answer_message(od::value& v, ChatMessage& out);
    bool role(od::value& v, MessageRole& out);
    bool content(od::value& v, MessageContent& out);
    bool content_part(od::value& v, ContentPart& out);
    bool image_url(od::value& v, ImageUrl& out);
    bool tool_call(od::value& v, ToolCall& out);
    bool tool_call_function(od::value& v, ToolCallFunction& out);
    bool tool(od::value& v, Tool& out);
    bool tool_function(od::value& v, ToolFunction& out);
    bool tool_choice(od::value& v, std::optional<ToolChoice>& out);
    bool choice(od::value& v, ChatCompletionChoice& out);
    bool usage(od::value& v, Usage& out);

protected:
    struct Required {
        unsigned bit;
        std::string_view key;
    };

    // The first required field, in declared order, that never came: "missing field `{key}`".
    bool require(unsigned seen, const char* at, std::initializer_list<Required> fields) {
        for (const auto& f : fields) {
            if (!(seen & f.bit)) return fail(at, fmt::format("missing field `{}`", f.key));
        }
        return true;
    }

    // One known member: refused when seen before, otherwise read.
    template <class Read>
    Step take(unsigned& seen, unsigned bit, od::value& v, std::string_view key, Read read) {
        if (!first_time(seen, bit, v, key)) return Step::Failed;
        return read() ? Step::Taken : Step::Failed;
    }

    // An optional member: null leaves it absent, anything else goes to `read`.
    template <class T, class Read>
    bool optional(od::value& v, std::optional<T>& out, Read read) {
        bool present = false;
        if (!null_or_present(v, present)) return false;
        if (!present) {
            out.reset();
            return true;
        }
        return read(out.emplace());
    }

    bool optional_string(od::value& v, std::optional<std::string>& out) {
        return optional(v, out, [&](std::string& s) { return string(v, s); });
    }

    template <class T, class Read>
    bool list(od::value& v, std::vector<T>& out, Read read) {
        return array(v, [&](od::value& element, std::size_t) {
            out.emplace_back();
            return read(element, out.back());
        });
    }

    // Where `v` starts, as an offset from `base`.
    std::size_t offset(od::value& v) const { return static_cast<std::size_t>(start(v) - base); }

    // A string named by `names`, else "invalid type: ..., expected {what}" for a value that is
    // no string and "unknown variant `{text}`, expected one of ..." (in the order of `names`)
    // for a string that names no role.
    bool role_of(od::value& v, std::string_view what, std::span<const RoleName> names, MessageRole& out);

    // A string read into `out`; any other value walked, leaving `out` empty.
    bool string_or_walk(od::value& v, std::optional<std::string>& out) {
        if (*start(v) != '"') return walk(v);
        return string(v, out.emplace());
    }

    // `out` is set only by the value `true`; anything else is walked, for the upstream to judge
    // a value of another type.
    bool true_or_walk(od::value& v, bool& out) {
        if (*start(v) != 't') return walk(v);
        return boolean(v, out);
    }

    // Whether the value is anything but null; walked either way.
    bool present(od::value& v, bool& out) {
        od::json_type t{};
        if (!type(v, t)) return false;
        out = t != od::json_type::null;
        return walk(v);
    }

    // Tools are offered unless the value is null or an empty list; a value of another type counts
    // as an offer, so that a doubtful request is never answered locally.
    bool offered_tools(od::value& v, bool& offered) {
        od::json_type t{};
        if (!type(v, t)) return false;
        if (t != od::json_type::array) {
            offered = t != od::json_type::null;
            return walk(v);
        }
        return array(v, [&](od::value& e, std::size_t) {
            offered = true;
            return walk(e);
        });
    }

    // An object of settings of which only the member `key` is read, by `read(value)` (refused
    // when repeated); every other member, and a value that is no object, is walked.
    template <class Read>
    bool only_member(od::value& v, std::string_view key, Read read) {
        od::json_type t{};
        if (!type(v, t)) return false;
        if (t != od::json_type::object) return walk(v);
        unsigned seen = 0;
        return object(v, "map", [&](std::string_view name, od::value& val) {
            if (name == key) return take(seen, 1, val, name, [&] { return read(val); });
            return Step::Unknown;
        });
    }

    // A content that is a string (kept with its offset) or a list whose elements
    // `read(element, piece)` reads; any other value is walked and leaves the form None.
    template <class Piece, class Read>
    bool text_or_list(od::value& v, ReadContent<Piece>& out, Read read) {
        od::json_type t{};
        if (!type(v, t)) return false;
        if (t == od::json_type::string) {
            out.form = ReadContent<Piece>::Form::Text;
            out.at = offset(v);
            return string(v, out.text);
        }
        if (t != od::json_type::array) return walk(v);
        out.form = ReadContent<Piece>::Form::List;
        return array(v, [&](od::value& e, std::size_t) { return read(e, out.pieces.emplace_back()); });
    }

    // What an object without `type` is to a tagged_object reader.
    enum class Untyped { Refused, Read };

    // An object (already known to be one, starting at `at`) whose `type` member says what its
    // other members are, wherever it stands among them. The members before it are passed over
    // on a first round (without being read) and read on a second round over the object.
    // `on_tag(value)` reads the type (a repeated one is refused); `on_member(key, value)` ->
    // Step reads a member once the type is known, Step::Unknown members are walked. Without a
    // `type`: refused ("missing field `type`") or every member read by `on_member`.
    template <class OnTag, class OnMember>
    bool tagged_object(od::value& v, const char* at, Untyped untyped, OnTag on_tag, OnMember on_member) {
        if (!enter(at)) return false;
        od::object obj;
        if (auto err = v.get_object().get(obj)) return fail(at, err);
        bool tagged = false;
        std::size_t index = 0, tag_index = 0;
        bool ok = members(obj, [&](std::string_view key, od::value& val) {
            const std::size_t i = index++;
            if (key == "type") {
                if (tagged) {
                    duplicate(val, key);
                    return Step::Failed;
                }
                tagged = true;
                tag_index = i;
                return on_tag(val) ? Step::Taken : Step::Failed;
            }
            if (!tagged) return pass_over(val) ? Step::Taken : Step::Failed;  // read on the second round
            return on_member(key, val);
        });
        if (!ok) return false;
        if (!tagged && untyped == Untyped::Refused) return fail(at, "missing field `type`");
        if (!tagged || tag_index > 0) {
            if (auto err = obj.reset().error()) return fail(at, err);
            index = 0;
            ok = members(obj, [&](std::string_view key, od::value& val) {
                if (!tagged || index++ < tag_index) return on_member(key, val);
                return pass_over(val) ? Step::Taken : Step::Failed;  // read on the first round
            });
            if (!ok) return false;
        }
        leave();
        return true;
    }

private:
    bool tag(od::value& v, ContentPart::Type& out);
    const char* content_at_ = nullptr;  // the last message's content value, if it had one
    // With a layout: the text value of the part being read, and those of the last list content.
    const char* part_text_at_ = nullptr;
    std::vector<std::size_t> part_texts_;
};

// Decodes `json` as one object with `decoder`, over the per-thread padded copy that every decode
// of this module reads: `decoder.base` is set to the copy's first byte (so `start(v) - base` is
// an offset into `json`), `fields(object, at)` reads the members, and only white space may
// follow the object. `what` names the object in the type error of any other top-level value.
// A fault becomes the DecodeError of decode_request (Syntax when the text is not JSON at all).
std::expected<void, DecodeError> decode_object(std::string_view json, Decoder& decoder, std::string_view what,
                                               const std::function<bool(od::object&, const char*)>& fields);

// Decodes `json` as one request of a protocol: `ProtocolDecoder::request(object, at, out)`
// reads the members into a fresh `Record`; `what` as for decode_object.
template <class ProtocolDecoder, class Record>
std::expected<Record, DecodeError> decode_request_object(std::string_view json, std::string_view what) {
    ProtocolDecoder decoder;
    Record out;
    auto decoded = decode_object(
        json, decoder, what, [&](od::object& obj, const char* at) { return decoder.request(obj, at, out); });
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return out;
}

}  // namespace gatrix::types::detail
