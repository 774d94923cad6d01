// Decoding of a Messages API request (see messages.hpp) on the typed reader. The client's bytes
// are what the upstream receives, so the decoder accepts every form the protocol knows and
// refuses only what leaves no request to read; it keeps the texts it may hand to the pipeline
// with the offsets of their JSON strings.

#include <optional>
#include <utility>

#include "types/json_decoder.hpp"
#include "types/messages.hpp"

namespace gatrix::types {

namespace detail {

namespace {

constexpr std::size_t NONE = MessagesRequest::NONE;

// Server tools and connectors name their blocks `<tool>_tool_use` / `<tool>_tool_result`.
bool is_tool_block(std::string_view type) {
    return type == "tool_use" || type == "tool_result" || type.ends_with("_tool_use") ||
           type.ends_with("_tool_result");
}

// One content block as read, before the message's role says what it becomes.
struct Block {
    enum class Kind { Text, ToolResult, Other };
    Kind kind = Kind::Other;
    std::string text;       // Text: the text; Other: the block's JSON as sent
    std::size_t at = NONE;  // Text: where its JSON string starts
    // ToolResult: its content and where the texts in it stand, the call it answers, and its
    // JSON as sent (a view into the parsed text) for a role that keeps it as a whole.
    MessageContent result = MessageContent::none();
    std::vector<std::size_t> result_at;
    std::optional<std::string> tool_use_id;
    std::string_view json;
};

// A message's content as read: a string, blocks, or neither (absent, null, any other value).
using Content = ReadContent<Block>;

// In the order the refusal of an unknown role lists them.
constexpr RoleName MESSAGE_ROLES[] = {
    {"user", MessageRole::User}, {"assistant", MessageRole::Assistant}, {"system", MessageRole::System}};

class MessagesDecoder : public Decoder {
public:
    bool request(od::object& obj, const char* at, MessagesRequest& out);

private:
    bool system(od::value& v);
    bool message(od::value& v, MessagesRequest& out);
    bool content(od::value& v, Content& out);
    bool block(od::value& v, Block& out, bool in_tool_result);
    bool tool_result_content(od::value& v, Block& out);
    // A format that is present asks for structured output; a null one leaves what the other
    // member asked.
    bool format(od::value& v, RequestTraits& traits) {
        bool asked = false;
        if (!present(v, asked)) return false;
        traits.structured_output = traits.structured_output || asked;
        return true;
    }

    void verbatim(const char* at, Block& out) {
        out.kind = Block::Kind::Other;
        out.text.assign(at, json_value_end(at));
    }

    bool tool_turns_ = false;
    // The top-level system text, placed first whatever its place among the members.
    std::optional<ChatMessage> system_;
    std::vector<std::size_t> system_at_;
};

void add(MessagesRequest& out, MessageRole role, MessageContent content, std::vector<std::size_t> at) {
    out.messages.push_back(make_message(role, std::move(content)));
    out.text_at.push_back(std::move(at));
}

// The content's texts for a role whose texts are never edited.
std::pair<MessageContent, std::vector<std::size_t>> unedited(Content& content) {
    switch (content.form) {
        case Content::Form::None: return {MessageContent::none(), {}};
        case Content::Form::Text: return {MessageContent(std::move(content.text)), {NONE}};
        case Content::Form::List: break;
    }
    std::vector<ContentPart> parts;
    parts.reserve(content.pieces.size());
    for (Block& block : content.pieces) {
        switch (block.kind) {
            case Block::Kind::Text: parts.push_back(ContentPart::make_text(std::move(block.text))); break;
            case Block::Kind::Other: parts.push_back(ContentPart::make_other(std::move(block.text))); break;
            case Block::Kind::ToolResult:
                parts.push_back(ContentPart::make_other(std::string(block.json)));
                break;
        }
    }
    return {MessageContent(std::move(parts)), std::vector<std::size_t>(content.pieces.size(), NONE)};
}

// A user message: its tool results first, as Tool messages, then the user's own blocks.
void add_user(MessagesRequest& out, Content& content) {
    if (content.form != Content::Form::List) {
        const std::size_t at = content.form == Content::Form::Text ? content.at : NONE;
        auto [text, ats] = unedited(content);
        if (!ats.empty()) ats[0] = at;
        add(out, MessageRole::User, std::move(text), std::move(ats));
        out.user_text_at = at;
        return;
    }
    std::vector<ContentPart> parts;
    std::vector<std::size_t> ats;
    bool tool_results = false;
    for (Block& block : content.pieces) {
        switch (block.kind) {
            case Block::Kind::ToolResult: {
                tool_results = true;
                add(out, MessageRole::Tool, std::move(block.result), std::move(block.result_at));
                out.messages.back().tool_call_id = std::move(block.tool_use_id);
                break;
            }
            case Block::Kind::Text:
                parts.push_back(ContentPart::make_text(std::move(block.text)));
                ats.push_back(block.at);
                break;
            case Block::Kind::Other:
                parts.push_back(ContentPart::make_other(std::move(block.text)));
                ats.push_back(NONE);
                break;
        }
    }
    if (tool_results && parts.empty()) return;
    add(out, MessageRole::User, MessageContent(std::move(parts)), std::move(ats));
    out.user_text_at = NONE;
}

bool MessagesDecoder::request(od::object& obj, const char* at, MessagesRequest& out) {
    unsigned seen = 0;
    const bool ok = members(obj, [&](std::string_view key, od::value& val) {
        if (key == "model") {
            out.model_at = offset(val);
            return take(seen, 1, val, key, [&] { return string(val, out.model); });
        }
        if (key == "messages") {
            return take(seen, 2, val, key, [&] {
                return array(val, [&](od::value& e, std::size_t index) {
                    if (!message(e, out)) return false;
                    // Tool results split out of a user message keep that message's number.
                    out.numbers.resize(out.messages.size(), index + 1);
                    return true;
                });
            });
        }
        if (key == "system") return take(seen, 4, val, key, [&] { return system(val); });
        if (key == "stream") return take(seen, 8, val, key, [&] { return true_or_walk(val, out.stream); });
        if (key == "tools")
            return take(seen, 16, val, key, [&] { return offered_tools(val, out.traits.offers_tools); });
        if (key == "output_format") return take(seen, 32, val, key, [&] { return format(val, out.traits); });
        if (key == "output_config") {
            return take(seen, 64, val, key, [&] {
                return only_member(val, "format", [&](od::value& f) { return format(f, out.traits); });
            });
        }
        return Step::Unknown;
    });
    if (!ok || !require(seen, at, {{1, "model"}, {2, "messages"}})) return false;
    out.traits.tool_turns = tool_turns_;
    if (system_) {
        out.messages.insert(out.messages.begin(), std::move(*system_));
        out.text_at.insert(out.text_at.begin(), std::move(system_at_));
        out.numbers.insert(out.numbers.begin(), 0);
    }
    return true;
}

bool MessagesDecoder::system(od::value& v) {
    od::json_type t{};
    if (!type(v, t)) return false;
    Content content;
    if (t == od::json_type::string || t == od::json_type::array) {
        if (!this->content(v, content)) return false;
        auto [text, ats] = unedited(content);
        system_ = make_message(MessageRole::System, std::move(text));
        system_at_ = std::move(ats);
        return true;
    }
    return walk(v);  // null, or a form the upstream will judge: no system text to read
}

bool MessagesDecoder::message(od::value& v, MessagesRequest& out) {
    unsigned seen = 0;
    const char* at = start(v);
    MessageRole role_value = MessageRole::User;
    Content content_value;
    const bool ok = object(v, "a message object", [&](std::string_view key, od::value& val) {
        if (key == "role")
            return take(seen, 1, val, key, [&] { return role_of(val, "a role", MESSAGE_ROLES, role_value); });
        if (key == "content") return take(seen, 2, val, key, [&] { return content(val, content_value); });
        return Step::Unknown;
    });
    if (!ok || !require(seen, at, {{1, "role"}})) return false;
    if (role_value == MessageRole::User) {
        add_user(out, content_value);
    } else {
        auto [text, ats] = unedited(content_value);
        add(out, role_value, std::move(text), std::move(ats));
    }
    return true;
}

bool MessagesDecoder::content(od::value& v, Content& out) {
    return text_or_list(v, out, [&](od::value& e, Block& read) { return block(e, read, false); });
}

// The `type` member may come after the block's own members (see tagged_object).
bool MessagesDecoder::block(od::value& v, Block& out, bool in_tool_result) {
    const char* at = start(v);
    od::json_type t{};
    if (!type(v, t)) return false;
    if (t != od::json_type::object) {
        if (!walk(v)) return false;
        verbatim(at, out);
        return true;
    }
    bool has_text = false;
    unsigned seen = 0;
    const auto tag = [&](od::value& val) {
        if (*start(val) != '"') return walk(val);
        std::string name;
        if (!string(val, name)) return false;
        if (is_tool_block(name)) tool_turns_ = true;
        if (name == "text")
            out.kind = Block::Kind::Text;
        else if (name == "tool_result" && !in_tool_result)
            out.kind = Block::Kind::ToolResult;
        return true;
    };
    const auto variant_member = [&](std::string_view key, od::value& val) {
        if (out.kind == Block::Kind::Text && key == "text") {
            if (!first_time(seen, 1, val, key)) return Step::Failed;
            // A text of another type is no text to read; the upstream judges it.
            if (*start(val) != '"') return walk(val) ? Step::Taken : Step::Failed;
            has_text = true;
            out.at = offset(val);
            return string(val, out.text) ? Step::Taken : Step::Failed;
        }
        if (out.kind == Block::Kind::ToolResult && key == "content")
            return take(seen, 1, val, key, [&] { return tool_result_content(val, out); });
        if (out.kind == Block::Kind::ToolResult && key == "tool_use_id")
            return take(seen, 2, val, key, [&] { return string_or_walk(val, out.tool_use_id); });
        return Step::Unknown;
    };
    if (!tagged_object(v, at, Untyped::Read, tag, variant_member)) return false;
    if (out.kind == Block::Kind::ToolResult) out.json = std::string_view(at, json_value_end(at));
    if (out.kind == Block::Kind::Other || (out.kind == Block::Kind::Text && !has_text)) verbatim(at, out);
    return true;
}

bool MessagesDecoder::tool_result_content(od::value& v, Block& out) {
    od::json_type t{};
    if (!type(v, t)) return false;
    if (t == od::json_type::string) {
        out.result_at = {offset(v)};
        std::string text;
        if (!string(v, text)) return false;
        out.result = MessageContent(std::move(text));
        return true;
    }
    if (t != od::json_type::array) return walk(v);
    std::vector<ContentPart> parts;
    const bool ok = array(v, [&](od::value& e, std::size_t) {
        Block inner;
        if (!block(e, inner, true)) return false;
        const bool text = inner.kind == Block::Kind::Text;
        out.result_at.push_back(text ? inner.at : NONE);
        parts.push_back(text ? ContentPart::make_text(std::move(inner.text))
                             : ContentPart::make_other(std::move(inner.text)));
        return true;
    });
    if (!ok) return false;
    out.result = MessageContent(std::move(parts));
    return true;
}

}  // namespace

}  // namespace detail

std::expected<MessagesRequest, DecodeError> decode_messages_request(std::string_view json) {
    return detail::decode_request_object<detail::MessagesDecoder, MessagesRequest>(
        json, "a Messages request object");
}

}  // namespace gatrix::types
