#pragma once
// Internal to the types module: the record decoders, one function per record, on top of the
// typed reading helpers. Each returns false after recording the first fault in `fault`.

#include <fmt/format.h>

#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "types/chat.hpp"
#include "types/json.hpp"
#include "types/json_reader.hpp"
#include "types/json_span.hpp"

namespace gatrix::types::detail {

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

}  // namespace gatrix::types::detail
