// Decoding of a Responses API request (see responses.hpp) on the typed reader. The client's bytes
// are what the upstream receives, so the decoder accepts every form the protocol knows and
// refuses only what leaves no request to read; it keeps the texts it may hand to the pipeline
// with the offsets of their JSON strings.

#include <optional>
#include <utility>

#include "types/json_decoder.hpp"
#include "types/responses.hpp"

namespace gatrix::types {

namespace detail {

namespace {

constexpr std::size_t NONE = ResponsesRequest::NONE;

// One content part as read. Its type decides what it is only once the whole part has been read
// (the `type` member may come last), so a string `text` is kept whatever the type.
struct Part {
    std::optional<std::string> type;
    std::optional<std::string> text;
    std::size_t at = NONE;  // where `text`'s JSON string starts
    std::string_view json;  // the part as sent (in the parsed text), for an Other part
};

// A content (or a tool output) as read: a string, parts, or neither (absent, null, any other value).
using Content = ReadContent<Part>;

// One input item as read, before its type and role say what it becomes.
struct Item {
    std::optional<std::string> type;
    std::optional<std::string> role;
    std::optional<std::string> call_id;
    Content content;
    Content output;
};

// Items whose `type` names a call of the model or the answer to one: built-in tools name theirs
// `<tool>_call` and `<tool>_call_output`, the MCP tools `mcp_*`.
bool is_call(std::string_view type) {
    return type == "function_call" || type == "custom_tool_call" || type.ends_with("_call") ||
           type.starts_with("mcp_");
}
bool is_call_output(std::string_view type) {
    return type.ends_with("_call_output");
}

constexpr RoleName MESSAGE_ROLES[] = {{"user", MessageRole::User},
                                      {"assistant", MessageRole::Assistant},
                                      {"system", MessageRole::System},
                                      {"developer", MessageRole::Developer}};

// The content's texts, and where each may be edited: the Text parts are those whose type is in
// `text_types` and whose `text` is a string; `editable` says whether their offsets are kept.
std::pair<MessageContent, std::vector<std::size_t>> neutral(
    Content& content, std::initializer_list<std::string_view> text_types, bool editable) {
    switch (content.form) {
        case Content::Form::None: return {MessageContent::none(), {}};
        case Content::Form::Text:
            return {MessageContent(std::move(content.text)), {editable ? content.at : NONE}};
        case Content::Form::List: break;
    }
    std::vector<ContentPart> parts;
    std::vector<std::size_t> at;
    parts.reserve(content.pieces.size());
    at.reserve(content.pieces.size());
    for (Part& part : content.pieces) {
        bool text = false;
        if (part.type && part.text) {
            for (std::string_view name : text_types) text = text || *part.type == name;
        }
        if (text) {
            parts.push_back(ContentPart::make_text(std::move(*part.text)));
            at.push_back(editable ? part.at : NONE);
        } else {
            parts.push_back(ContentPart::make_other(std::string(part.json)));
            at.push_back(NONE);
        }
    }
    return {MessageContent(std::move(parts)), std::move(at)};
}

class ResponsesDecoder : public Decoder {
public:
    bool request(od::object& obj, const char* at, ResponsesRequest& out);

private:
    bool input(od::value& v, ResponsesRequest& out);
    bool item(od::value& v, ResponsesRequest& out);
    bool content(od::value& v, Content& out);
    bool part(od::value& v, Part& out);
    bool format(od::value& v, bool& structured);

    // `user_at`: a User message's content when it is a string.
    void add(ResponsesRequest& out, MessageRole role,
             std::pair<MessageContent, std::vector<std::size_t>> content, std::size_t user_at = NONE) {
        items_.push_back(make_message(role, std::move(content.first)));
        items_at_.push_back(std::move(content.second));
        if (role == MessageRole::User) out.user_text_at = user_at;
    }

    bool tool_turns_ = false;
    std::optional<std::string> instructions_;
    bool continues_ = false;  // previous_response_id or conversation
    // The input's messages, placed after the instructions whatever the members' order.
    std::vector<ChatMessage> items_;
    std::vector<std::vector<std::size_t>> items_at_;
    std::vector<std::size_t> item_numbers_;  // the input item (from 1) of each of items_
};

bool ResponsesDecoder::request(od::object& obj, const char* at, ResponsesRequest& out) {
    unsigned seen = 0;
    const bool ok = members(obj, [&](std::string_view key, od::value& val) {
        if (key == "model") {
            out.model_at = offset(val);
            return take(seen, 1, val, key, [&] { return string(val, out.model); });
        }
        if (key == "input") return take(seen, 2, val, key, [&] { return input(val, out); });
        if (key == "instructions")
            return take(seen, 4, val, key, [&] { return string_or_walk(val, instructions_); });
        if (key == "stream") return take(seen, 8, val, key, [&] { return true_or_walk(val, out.stream); });
        if (key == "tools")
            return take(seen, 16, val, key, [&] { return offered_tools(val, out.traits.offers_tools); });
        if (key == "text") {
            // `text.format` asks for a JSON answer unless it is absent, null or of type `text`.
            return take(seen, 32, val, key, [&] {
                return only_member(val, "format",
                                   [&](od::value& f) { return format(f, out.traits.structured_output); });
            });
        }
        if (key == "previous_response_id" || key == "conversation") {
            return take(seen, key == "conversation" ? 64 : 128, val, key, [&] {
                bool named = false;
                if (!present(val, named)) return false;
                continues_ = continues_ || named;
                return true;
            });
        }
        return Step::Unknown;
    });
    if (!ok || !require(seen, at, {{1, "model"}})) return false;
    out.traits.tool_turns = tool_turns_;
    if (instructions_) {
        out.messages.push_back(make_message(MessageRole::System, std::move(*instructions_)));
        out.text_at.push_back({NONE});
        out.numbers.push_back(0);
    }
    if (continues_) {
        out.messages.push_back(make_message(MessageRole::Assistant, MessageContent::none()));
        out.text_at.emplace_back();
        out.numbers.push_back(0);  // holds no text, so no note names it
    }
    item_numbers_.resize(items_.size(), 1);  // a string input is the one item
    for (std::size_t i = 0; i < items_.size(); ++i) {
        out.messages.push_back(std::move(items_[i]));
        out.text_at.push_back(std::move(items_at_[i]));
        out.numbers.push_back(item_numbers_[i]);
    }
    return true;
}

bool ResponsesDecoder::input(od::value& v, ResponsesRequest& out) {
    od::json_type t{};
    if (!type(v, t)) return false;
    if (t == od::json_type::string) {
        Content text;
        text.form = Content::Form::Text;
        text.at = offset(v);
        if (!string(v, text.text)) return false;
        add(out, MessageRole::User, neutral(text, {}, true), text.at);
        return true;
    }
    if (t != od::json_type::array) return type_error(v, t, "a string or a list of input items");
    return array(v, [&](od::value& e, std::size_t index) {
        if (!item(e, out)) return false;
        item_numbers_.resize(items_.size(), index + 1);
        return true;
    });
}

bool ResponsesDecoder::item(od::value& v, ResponsesRequest& out) {
    Item read;
    unsigned seen = 0;
    const bool ok = object(v, "an input item object", [&](std::string_view key, od::value& val) {
        if (key == "type") return take(seen, 1, val, key, [&] { return string_or_walk(val, read.type); });
        if (key == "role") return take(seen, 2, val, key, [&] { return string_or_walk(val, read.role); });
        if (key == "content") return take(seen, 4, val, key, [&] { return content(val, read.content); });
        if (key == "output") return take(seen, 8, val, key, [&] { return content(val, read.output); });
        if (key == "call_id")
            return take(seen, 16, val, key, [&] { return string_or_walk(val, read.call_id); });
        return Step::Unknown;
    });
    if (!ok) return false;

    // An item without a type is a message when it has a role (the short form of the protocol); a
    // type that is no string names nothing this decoder knows.
    const bool typed = (seen & 1) != 0;
    const std::string_view type = read.type             ? std::string_view(*read.type)
                                  : !typed && read.role ? "message"
                                                        : "";
    if (type == "message") {
        const auto role = read.role ? role_named(MESSAGE_ROLES, *read.role) : std::nullopt;
        if (!role) return true;  // a role the upstream judges; nothing of it is read
        if (*role == MessageRole::User) {
            const std::size_t at = read.content.form == Content::Form::Text ? read.content.at : NONE;
            add(out, *role, neutral(read.content, {"input_text"}, true), at);
        } else {
            add(out, *role, neutral(read.content, {"input_text", "output_text"}, false));
        }
        return true;
    }
    if (type == "function_call_output" || type == "custom_tool_call_output" || is_call_output(type)) {
        tool_turns_ = true;
        // Only a function's output is shortened: a custom tool's output is the tool's own
        // grammar, which a note line could break.
        add(out, MessageRole::Tool, neutral(read.output, {"input_text"}, type == "function_call_output"));
        items_.back().tool_call_id = std::move(read.call_id);
        return true;
    }
    if (is_call(type) || type == "reasoning" || type == "item_reference") {
        if (type != "reasoning" && type != "item_reference") tool_turns_ = true;
        Content none;
        add(out, MessageRole::Assistant, neutral(none, {}, false));
        return true;
    }
    return true;  // an item type this decoder does not know: it travels as sent
}

bool ResponsesDecoder::content(od::value& v, Content& out) {
    return text_or_list(v, out, [&](od::value& e, Part& read) { return part(e, read); });
}

bool ResponsesDecoder::part(od::value& v, Part& out) {
    const char* at = start(v);
    od::json_type t{};
    if (!type(v, t)) return false;
    bool ok = false;
    if (t == od::json_type::object) {
        unsigned seen = 0;
        ok = object(v, "map", [&](std::string_view key, od::value& val) {
            if (key == "type") return take(seen, 1, val, key, [&] { return string_or_walk(val, out.type); });
            if (key == "text") {
                return take(seen, 2, val, key, [&] {
                    if (*start(val) == '"') out.at = offset(val);
                    return string_or_walk(val, out.text);
                });
            }
            return Step::Unknown;
        });
    } else {
        ok = walk(v);  // no part the protocol knows; the upstream judges it
    }
    if (!ok) return false;
    out.json = std::string_view(at, json_value_end(at));
    return true;
}

bool ResponsesDecoder::format(od::value& v, bool& structured) {
    od::json_type t{};
    if (!type(v, t)) return false;
    if (t != od::json_type::object) {
        structured = t != od::json_type::null;
        return walk(v);
    }
    unsigned seen = 0;
    std::optional<std::string> name;
    const bool ok = object(v, "map", [&](std::string_view key, od::value& val) {
        if (key == "type") return take(seen, 1, val, key, [&] { return string_or_walk(val, name); });
        return Step::Unknown;
    });
    structured = !name || *name != "text";
    return ok;
}

}  // namespace

}  // namespace detail

std::expected<ResponsesRequest, DecodeError> decode_responses_request(std::string_view json) {
    return detail::decode_request_object<detail::ResponsesDecoder, ResponsesRequest>(
        json, "a Responses request object");
}

}  // namespace gatrix::types
