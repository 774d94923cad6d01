// Decoders of a chat message and everything inside it.

#include <fmt/format.h>

#include "types/json_decoder.hpp"

namespace gatrix::types::detail {

namespace {

// In the order the refusal of an unknown role lists them.
constexpr RoleName CHAT_ROLES[] = {
    {"system", MessageRole::System}, {"developer", MessageRole::Developer},
    {"user", MessageRole::User},     {"assistant", MessageRole::Assistant},
    {"tool", MessageRole::Tool},     {"function", MessageRole::Function},
};

}  // namespace

std::optional<MessageRole> role_named(std::span<const RoleName> names, std::string_view name) {
    for (const RoleName& known : names)
        if (known.name == name) return known.role;
    return std::nullopt;
}

bool Decoder::role_of(od::value& v, std::string_view what, std::span<const RoleName> names,
                      MessageRole& out) {
    od::json_type t{};
    if (!type(v, t)) return false;
    if (t != od::json_type::string) return type_error(v, t, what);
    std::string text;
    if (!string(v, text)) return false;
    if (const auto role = role_named(names, text)) {
        out = *role;
        return true;
    }
    std::string message = fmt::format("unknown variant `{}`, expected one of ", text);
    for (std::size_t i = 0; i < names.size(); ++i)
        message += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i].name);
    return fail(start(v), std::move(message));
}

bool Decoder::message(od::value& v, ChatMessage& out) {
    unsigned seen = 0;
    out.content = MessageContent::none();  // until a content member says otherwise
    const char* at = start(v);
    return object(v, "struct ChatMessage",
                  [&](std::string_view key, od::value& val) {
                      if (key == "role") return take(seen, 1, val, key, [&] { return role(val, out.role); });
                      if (key == "content") {
                          content_at_ = start(val);
                          return take(seen, 2, val, key, [&] { return content(val, out.content); });
                      }
                      if (key == "name")
                          return take(seen, 4, val, key, [&] { return optional_string(val, out.name); });
                      if (key == "tool_call_id") {
                          return take(seen, 8, val, key,
                                      [&] { return optional_string(val, out.tool_call_id); });
                      }
                      if (key == "function_call" && layout != nullptr) {
                          JsonValue call;
                          if (!json(val, call)) return Step::Failed;
                          if (!std::holds_alternative<std::nullptr_t>(call.value)) layout->function_calls = true;
                          return Step::Taken;
                      }
                      if (key == "tool_calls") {
                          return take(seen, 16, val, key, [&] {
                              return optional(val, out.tool_calls, [&](std::vector<ToolCall>& calls) {
                                  return list(val, calls,
                                              [&](od::value& e, ToolCall& c) { return tool_call(e, c); });
                              });
                          });
                      }
                      return Step::Unknown;
                  }) &&
           require(seen, at, {{1, "role"}});
}

bool Decoder::role(od::value& v, MessageRole& out) {
    return role_of(v, "enum MessageRole", CHAT_ROLES, out);
}

bool Decoder::content(od::value& v, MessageContent& out) {
    const char* at = start(v);
    od::json_type t{};
    if (!type(v, t)) return false;
    if (t == od::json_type::string) {
        std::string text;
        if (!string(v, text)) return false;
        out = MessageContent(std::move(text));
        return true;
    }
    if (t == od::json_type::null) {
        bool present = false;
        if (!null_or_present(v, present)) return false;
        out = MessageContent::none();
        return true;
    }
    if (t == od::json_type::array) {
        std::vector<ContentPart> parts;
        part_texts_.clear();
        const auto read_part = [&](od::value& e, ContentPart& p) {
            part_text_at_ = nullptr;
            if (!content_part(e, p)) return false;
            if (layout != nullptr) {
                part_texts_.push_back(part_text_at_ != nullptr && p.type == ContentPart::Type::Text
                                          ? static_cast<std::size_t>(part_text_at_ - base)
                                          : RequestLayout::NONE);
            }
            return true;
        };
        if (list(v, parts, read_part)) {
            out = MessageContent(std::move(parts));
            return true;
        }
    }
    // Neither form fits; what the list form tripped over is not what the client needs to hear.
    return fail_untagged(at, "MessageContent");
}

// The "type" member may come after the variant's own member (see tagged_object).
bool Decoder::content_part(od::value& v, ContentPart& out) {
    od::json_type t{};
    if (!type(v, t)) return false;
    if (t != od::json_type::object) return type_error(v, t, "internally tagged enum ContentPart");
    const char* at = start(v);
    unsigned seen = 0;
    const auto variant_member = [&](std::string_view key, od::value& val) {
        if (out.type == ContentPart::Type::Text && key == "text") {
            part_text_at_ = start(val);
            return take(seen, 1, val, key, [&] { return string(val, out.text); });
        }
        if (out.type == ContentPart::Type::ImageUrl && key == "image_url") {
            return take(seen, 1, val, key, [&] { return image_url(val, out.image_url); });
        }
        return Step::Unknown;
    };
    const auto read_tag = [&](od::value& val) { return tag(val, out.type); };
    if (!tagged_object(v, at, Untyped::Refused, read_tag, variant_member)) return false;
    if (out.type == ContentPart::Type::Other) {
        // Every member has been checked through; the part travels as the client wrote it.
        out.text.assign(at, json_value_end(at));
        return true;
    }
    return require(seen, at, {{1, out.type == ContentPart::Type::Text ? "text" : "image_url"}});
}

bool Decoder::tag(od::value& v, ContentPart::Type& out) {
    od::json_type t{};
    if (!type(v, t)) return false;
    if (t != od::json_type::string) return type_error(v, t, "variant identifier");
    std::string text;
    if (!string(v, text)) return false;
    if (text == "text")
        out = ContentPart::Type::Text;
    else if (text == "image_url")
        out = ContentPart::Type::ImageUrl;
    else
        out = ContentPart::Type::Other;
    return true;
}

bool Decoder::image_url(od::value& v, ImageUrl& out) {
    unsigned seen = 0;
    const char* at = start(v);
    return object(v, "struct ImageUrl",
                  [&](std::string_view key, od::value& val) {
                      if (key == "url") return take(seen, 1, val, key, [&] { return string(val, out.url); });
                      if (key == "detail") {
                          return take(seen, 2, val, key, [&] { return optional_string(val, out.detail); });
                      }
                      return Step::Unknown;
                  }) &&
           require(seen, at, {{1, "url"}});
}

bool Decoder::tool_call(od::value& v, ToolCall& out) {
    unsigned seen = 0;
    const char* at = start(v);
    return object(v, "struct ToolCall",
                  [&](std::string_view key, od::value& val) {
                      if (key == "id") return take(seen, 1, val, key, [&] { return string(val, out.id); });
                      if (key == "type")
                          return take(seen, 2, val, key, [&] { return string(val, out.type); });
                      if (key == "function") {
                          return take(seen, 4, val, key, [&] {
                              return optional(val, out.function, [&](ToolCallFunction& function) {
                                  return tool_call_function(val, function);
                              });
                          });
                      }
                      return Step::Unknown;
                  }) &&
           require(seen, at, {{1, "id"}, {2, "type"}});
}

bool Decoder::tool_call_function(od::value& v, ToolCallFunction& out) {
    unsigned seen = 0;
    const char* at = start(v);
    return object(v, "struct ToolCallFunction",
                  [&](std::string_view key, od::value& val) {
                      if (key == "name")
                          return take(seen, 1, val, key, [&] { return string(val, out.name); });
                      if (key == "arguments") {
                          return take(seen, 2, val, key, [&] { return string(val, out.arguments); });
                      }
                      return Step::Unknown;
                  }) &&
           require(seen, at, {{1, "name"}, {2, "arguments"}});
}

}  // namespace gatrix::types::detail
