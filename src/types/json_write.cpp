// Compact JSON writing of the chat records: declared field order, absent optionals left out.

#include <charconv>
#include <cmath>
#include <type_traits>

#include "types/json.hpp"
#include "types/json_escape.hpp"

namespace gatrix::types {

namespace {

// Shortest round-trip digits, then two touches so the text is a float literal in its tidiest
// form: ".0" added when there is neither fraction nor exponent (so 1.0 does not read back as an
// integer), and the exponent stripped of "+" and leading zeros ("1e-07" becomes "1e-7").
template <typename F>
void write_floating(std::string& out, F value) {
    if (!std::isfinite(value)) {  // JSON has no spelling for these; nothing we read produces them
        out.append("null");
        return;
    }
    // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
    // 64 bytes are ample for float and double alike.
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    const std::string_view text(buf, ec == std::errc{} ? static_cast<std::size_t>(end - buf) : 0);
    const auto e = text.find('e');
    // Without an exponent the digits are already final except for a missing fraction: 1.0 arrives
    // as "1" and leaves as "1.0", while 0.5 passes as it is.
    if (e == std::string_view::npos) {
        out.append(text);
        if (text.find('.') == std::string_view::npos) out.append(".0");
        return;
    }
    // Mantissa and "e" are copied together, then the exponent is rebuilt. 100000.0 arrives as
    // "1e+05", the shorter of its two spellings, and leaves as "1e5".
    out.append(text.substr(0, e + 1));
    std::size_t i = e + 1;
    if (i < text.size() && text[i] == '-') out.push_back(text[i++]);
    // The zero skipping that follows stops one character before the end, so an exponent keeps at
    // least one digit.
    if (i < text.size() && text[i] == '+') ++i;
    while (i + 1 < text.size() && text[i] == '0') ++i;
    out.append(text.substr(i));
}

template <typename I>
void write_integer(std::string& out, I value) {
    // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters
    // each. The conversion therefore cannot run out of room, and `ec` goes unread.
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

// Writes `"key":` after a comma unless it is the object's first member.
void key(std::string& out, std::string_view name, bool& first) {
    if (!first) out.push_back(',');
    // The flag belongs to the caller and is passed by reference, so the comma state carries over
    // from one member to the next.
    first = false;
    out.push_back('"');
    out.append(name);  // our own keys: plain ASCII, nothing to escape
    out.append("\":");
}

// An empty list still yields "[]"; leaving the member out is up to the caller, which tests the
// optional.
void write_string_list(std::string& out, const std::vector<std::string>& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out.push_back(',');
        append_json_string(out, list[i]);
    }
    out.push_back(']');
}

void write_content_part(std::string& out, const ContentPart& part) {
    // The text goes out unescaped and unchecked, so it has to be one complete JSON value already,
    // or the surrounding array breaks.
    if (part.type == ContentPart::Type::Other) {
        out.append(part.text);  // the client's JSON text of the part, verbatim
        return;
    }
    if (part.type == ContentPart::Type::Text) {
        out.append(R"({"type":"text","text":)");
        append_json_string(out, part.text);
        out.push_back('}');
        return;
    }
    // Whatever is neither Other nor Text is written as an image part. Its URL sits in a nested
    // object, hence the two closing braces at the end.
    out.append(R"({"type":"image_url","image_url":{"url":)");
    append_json_string(out, part.image_url.url);
    if (part.image_url.detail) {
        out.append(R"(,"detail":)");
        append_json_string(out, *part.image_url.detail);
    }
    out.append("}}");
}

void write_content(std::string& out, const MessageContent& content) {
    if (content.is_none()) {
        out.append("null");
        return;
    }
    if (const auto* text = content.text()) {
        append_json_string(out, *text);
        return;
    }
    // Dereferenced without a check: content that is neither none nor text must hold parts. An
    // empty list of parts gives "[]", which stays distinct from null.
    const auto& parts = *content.parts();
    out.push_back('[');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out.push_back(',');
        write_content_part(out, parts[i]);
    }
    out.push_back(']');
}

void write_tool_call(std::string& out, const ToolCall& call) {
    out.append(R"({"id":)");
    append_json_string(out, call.id);
    out.append(R"(,"type":)");
    append_json_string(out, call.type);
    if (call.function) {
        out.append(R"(,"function":{"name":)");
        append_json_string(out, call.function->name);
        out.append(R"(,"arguments":)");
        // The arguments are JSON text carried inside a JSON string, so they are escaped and not
        // embedded: {"a":1} goes out as "{\"a\":1}".
        append_json_string(out, call.function->arguments);
        out.push_back('}');
    }
    out.push_back('}');
}

void write_tool(std::string& out, const Tool& tool) {
    out.append(R"({"type":)");
    append_json_string(out, tool.type);
    if (tool.function) {
        const ToolFunction& function = *tool.function;
        out.append(R"(,"function":{"name":)");
        append_json_string(out, function.name);
        if (function.description) {
            out.append(R"(,"description":)");
            append_json_string(out, *function.description);
        }
        if (function.parameters) {
            out.append(R"(,"parameters":)");
            // Unlike a call's arguments, the parameters are a value tree and become nested JSON
            // here, not a quoted string.
            encode_value(out, *function.parameters);
        }
        out.push_back('}');
    }
    out.push_back('}');
}

void write_tool_choice(std::string& out, const ToolChoice& choice) {
    if (const auto* mode = std::get_if<std::string>(&choice.value)) {
        append_json_string(out, *mode);
        return;
    }
    if (const auto* free = std::get_if<JsonValue>(&choice.value)) {
        encode_value(out, *free);
        return;
    }
    // With the mode string and the free JSON ruled out, the object form is expected; std::get
    // throws if the variant holds anything else.
    const auto& object = std::get<ToolChoiceObject>(choice.value);
    out.append(R"({"type":)");
    append_json_string(out, object.type);
    out.append(R"(,"function":{"name":)");
    append_json_string(out, object.function.name);
    out.append("}}");
}

}  // namespace

// The value stays a float down to the digit conversion. Widened to double first, 0.7f would be
// written as 0.699999988079071 instead of 0.7.
void write_float(std::string& out, float value) {
    write_floating(out, value);
}

// Appends the tree depth first, calling itself for each array element and member value, so stack
// use grows with the nesting depth.
void encode_value(std::string& out, const JsonValue& value) {
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out.append("null");
            } else if constexpr (std::is_same_v<T, bool>) {
                out.append(v ? "true" : "false");
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
                // Both integer types are printed directly and never pass through double, which
                // could not hold 9007199254740993 exactly.
                write_integer(out, v);
            } else if constexpr (std::is_same_v<T, double>) {
                // A whole double keeps its ".0", so 3.0 stays apart from the integer 3 when the
                // text is read again.
                write_floating(out, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                append_json_string(out, v);
            } else if constexpr (std::is_same_v<T, JsonValue::Array>) {
                out.push_back('[');
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i != 0) out.push_back(',');
                    encode_value(out, v[i]);
                }
                out.push_back(']');
            } else {
                // Members go out in stored order with no sorting or duplicate check; the
                // ascending, unique keys are the tree's own rule.
                out.push_back('{');
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i != 0) out.push_back(',');
                    append_json_string(out, v[i].first);
                    out.push_back(':');
                    encode_value(out, v[i].second);
                }
                out.push_back('}');
            }
        },
        value.value);
}

// On its own, absent content is written as null, whereas encode_message leaves the member out.
void encode_content(std::string& out, const MessageContent& content) {
    write_content(out, content);
}

void encode_message(std::string& out, const ChatMessage& message) {
    out.append(R"({"role":")");
    // The role name is put between the quotes without escaping, so it must contain no character
    // that JSON would need escaped.
    out.append(role_name(message.role));
    out.push_back('"');
    if (!message.content.is_none()) {
        out.append(R"(,"content":)");
        write_content(out, message.content);
    }
    if (message.name) {
        out.append(R"(,"name":)");
        append_json_string(out, *message.name);
    }
    if (message.tool_call_id) {
        out.append(R"(,"tool_call_id":)");
        append_json_string(out, *message.tool_call_id);
    }
    // Presence decides, not size: an empty list that is present is written as "tool_calls":[].
    if (message.tool_calls) {
        out.append(R"(,"tool_calls":[)");
        for (std::size_t i = 0; i < message.tool_calls->size(); ++i) {
            if (i != 0) out.push_back(',');
            write_tool_call(out, (*message.tool_calls)[i]);
        }
        out.push_back(']');
    }
    out.push_back('}');
}

// Appends to `out` without clearing it. Model and messages are written unconditionally, the
// remaining members only when their optional is set.
void encode_request(std::string& out, const ChatCompletionRequest& request) {
    bool first = true;
    out.push_back('{');
    key(out, "model", first);
    append_json_string(out, request.model);
    key(out, "messages", first);
    out.push_back('[');
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
        if (i != 0) out.push_back(',');
        encode_message(out, request.messages[i]);
    }
    out.push_back(']');
    // The test asks whether a value was given, not whether it is nonzero, so a temperature of 0
    // goes out as 0.0.
    if (request.temperature) {
        key(out, "temperature", first);
        write_float(out, *request.temperature);
    }
    if (request.top_p) {
        key(out, "top_p", first);
        write_float(out, *request.top_p);
    }
    if (request.max_tokens) {
        key(out, "max_tokens", first);
        write_integer(out, *request.max_tokens);
    }
    // An explicit false is written too, which keeps it distinct from a request that did not
    // mention streaming.
    if (request.stream) {
        key(out, "stream", first);
        out.append(*request.stream ? "true" : "false");
    }
    if (request.tools) {
        key(out, "tools", first);
        out.push_back('[');
        for (std::size_t i = 0; i < request.tools->size(); ++i) {
            if (i != 0) out.push_back(',');
            write_tool(out, (*request.tools)[i]);
        }
        out.push_back(']');
    }
    if (request.tool_choice) {
        key(out, "tool_choice", first);
        write_tool_choice(out, *request.tool_choice);
    }
    // Stop sequences are written as an array even when there is just one: ["END"], not "END".
    if (request.stop) {
        key(out, "stop", first);
        write_string_list(out, *request.stop);
    }
    out.push_back('}');
}

std::string encode_request(const ChatCompletionRequest& request) {
    std::string out;
    encode_request(out, request);
    return out;
}

}  // namespace gatrix::types
