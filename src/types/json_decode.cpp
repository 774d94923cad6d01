// Typed decoding of the chat records over simdjson On-Demand (see json_reader.hpp).
//
// Syntax or shape: a text is "not JSON" (Syntax) when any part of it breaks the JSON grammar,
// wherever that part lies, and "the wrong shape" (Data) only when the whole text is JSON. The
// decoder stops at its first fault, which may be a shape fault before a syntax fault further
// on; so after any failure the whole text goes through the strict syntax check, and a syntax
// fault found there wins. A successful decode has walked every value (unknown keys included)
// and checked the end of the text, so the successful road pays nothing for the distinction.

#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "types/json.hpp"
#include "types/json_decoder.hpp"
#include "types/json_syntax.hpp"

namespace gatrix::types {

namespace detail {

namespace {

const JsonValue* member(const JsonValue::Object& object, std::string_view key) {
    for (const auto& [name, value] : object)
        if (name == key) return &value;
    return nullptr;
}

// {"type":<string>,"function":{"name":<string>}} and nothing more.
std::optional<ToolChoiceObject> named_function_choice(const JsonValue& value) {
    const auto* object = std::get_if<JsonValue::Object>(&value.value);
    if (object == nullptr || object->size() != 2) return std::nullopt;
    const JsonValue* type = member(*object, "type");
    const JsonValue* function = member(*object, "function");
    if (type == nullptr || function == nullptr) return std::nullopt;
    const auto* type_text = std::get_if<std::string>(&type->value);
    const auto* function_object = std::get_if<JsonValue::Object>(&function->value);
    if (type_text == nullptr || function_object == nullptr || function_object->size() != 1)
        return std::nullopt;
    const JsonValue* name = member(*function_object, "name");
    const auto* name_text = name != nullptr ? std::get_if<std::string>(&name->value) : nullptr;
    if (name_text == nullptr) return std::nullopt;
    return ToolChoiceObject{.type = *type_text, .function = {.name = *name_text}};
}

// A response format other than null or {"type": "text"} asks for a JSON answer.
bool asks_structured_output(const JsonValue& format) {
    if (std::holds_alternative<std::nullptr_t>(format.value)) return false;
    const auto* object = std::get_if<JsonValue::Object>(&format.value);
    if (object == nullptr) return true;
    const JsonValue* type = member(*object, "type");
    const auto* name = type != nullptr ? std::get_if<std::string>(&type->value) : nullptr;
    return name == nullptr || *name != "text";
}

}  // namespace

bool Decoder::tool(od::value& v, Tool& out) {
    unsigned seen = 0;
    const char* at = start(v);
    return object(v, "struct Tool",
                  [&](std::string_view key, od::value& val) {
                      if (key == "type")
                          return take(seen, 1, val, key, [&] { return string(val, out.type); });
                      if (key == "function") {
                          return take(seen, 2, val, key, [&] {
                              return optional(val, out.function, [&](ToolFunction& function) {
                                  return tool_function(val, function);
                              });
                          });
                      }
                      return Step::Unknown;
                  }) &&
           require(seen, at, {{1, "type"}});
}

bool Decoder::tool_function(od::value& v, ToolFunction& out) {
    unsigned seen = 0;
    const char* at = start(v);
    return object(v, "struct ToolFunction",
                  [&](std::string_view key, od::value& val) {
                      if (key == "name")
                          return take(seen, 1, val, key, [&] { return string(val, out.name); });
                      if (key == "description") {
                          return take(seen, 2, val, key,
                                      [&] { return optional_string(val, out.description); });
                      }
                      if (key == "parameters") {
                          // Free JSON: null is a value here, kept and written back.
                          return take(seen, 4, val, key, [&] {
                              out.parameters = JsonValue{};
                              return json(val, *out.parameters);
                          });
                      }
                      return Step::Unknown;
                  }) &&
           require(seen, at, {{1, "name"}});
}

// A string, or an object: the named-function form {"type":...,"function":{"name":...}} when
// it is exactly that, any other object (newer forms of the protocol) as free JSON.
bool Decoder::tool_choice(od::value& v, std::optional<ToolChoice>& out) {
    return optional(v, out, [&](ToolChoice& choice) {
        const char* at = start(v);
        od::json_type t{};
        if (!type(v, t)) return false;
        if (t == od::json_type::string) return string(v, choice.value.emplace<std::string>());
        if (t != od::json_type::object) return fail_untagged(at, "ToolChoice");
        JsonValue object;
        if (!json(v, object)) return false;
        if (auto named = named_function_choice(object)) {
            choice.value = std::move(*named);
        } else {
            choice.value = std::move(object);
        }
        return true;
    });
}

bool Decoder::request(od::object& obj, const char* at, ChatCompletionRequest& out) {
    unsigned seen = 0;
    const auto f32 = [&](od::value& val, std::optional<float>& field) {
        return optional(val, field, [&](float& x) { return Reader::f32(val, x); });
    };
    return members(
               obj,
               [&](std::string_view key, od::value& val) {
                   if (key == "model") {
                       if (layout != nullptr) layout->model = static_cast<std::size_t>(start(val) - base);
                       return take(seen, 1, val, key, [&] { return string(val, out.model); });
                   }
                   if (key == "messages") {
                       return take(seen, 2, val, key, [&] {
                           return list(val, out.messages, [&](od::value& e, ChatMessage& m) {
                               content_at_ = nullptr;
                               part_texts_.clear();
                               if (!message(e, m)) return false;
                               if (layout != nullptr) {
                                   layout->contents.push_back(
                                       content_at_ != nullptr ? static_cast<std::size_t>(content_at_ - base)
                                                              : RequestLayout::NONE);
                                   layout->part_texts.push_back(
                                       m.content.parts() != nullptr ? std::move(part_texts_)
                                                                    : std::vector<std::size_t>{});
                                   part_texts_.clear();
                               }
                               return true;
                           });
                       });
                   }
                   if (key == "temperature") {
                       return take(seen, 4, val, key, [&] { return f32(val, out.temperature); });
                   }
                   if (key == "top_p") return take(seen, 8, val, key, [&] { return f32(val, out.top_p); });
                   if (key == "max_tokens") {
                       return take(seen, 16, val, key, [&] {
                           return optional(val, out.max_tokens,
                                           [&](std::uint32_t& n) { return u32(val, n); });
                       });
                   }
                   if (key == "stream") {
                       return take(seen, 32, val, key, [&] {
                           return optional(val, out.stream, [&](bool& b) { return boolean(val, b); });
                       });
                   }
                   if (key == "tools") {
                       return take(seen, 64, val, key, [&] {
                           return optional(val, out.tools, [&](std::vector<Tool>& tools) {
                               return list(val, tools, [&](od::value& e, Tool& t) { return tool(e, t); });
                           });
                       });
                   }
                   if (key == "tool_choice") {
                       return take(seen, 128, val, key, [&] { return tool_choice(val, out.tool_choice); });
                   }
                   if (key == "stop") {
                       return take(seen, 256, val, key, [&] {
                           return optional(val, out.stop, [&](std::vector<std::string>& stop) {
                               od::json_type t{};
                               if (!type(val, t)) return false;
                               if (t == od::json_type::string) return string(val, stop.emplace_back());
                               return list(val, stop,
                                           [&](od::value& e, std::string& s) { return string(e, s); });
                           });
                       });
                   }
                   if (key == "functions" && layout != nullptr) {
                       JsonValue functions;
                       if (!json(val, functions)) return Step::Failed;
                       const auto* list = std::get_if<JsonValue::Array>(&functions.value);
                       layout->functions = list != nullptr && !list->empty();
                       return Step::Taken;
                   }
                   if (key == "response_format" && layout != nullptr) {
                       JsonValue format;
                       if (!json(val, format)) return Step::Failed;
                       layout->structured_output = asks_structured_output(format);
                       return Step::Taken;
                   }
                   if (key == "stream_options" && layout != nullptr)
                       layout->stream_options = static_cast<std::size_t>(start(val) - base);
                   return Step::Unknown;
               }) &&
           require(seen, at, {{1, "model"}, {2, "messages"}});
}

bool Decoder::response(od::object& obj, const char* at, ChatCompletionResponse& out) {
    unsigned seen = 0;
    return members(obj,
                   [&](std::string_view key, od::value& val) {
                       if (key == "id") return take(seen, 1, val, key, [&] { return string(val, out.id); });
                       if (key == "object")
                           return take(seen, 2, val, key, [&] { return string(val, out.object); });
                       if (key == "created")
                           return take(seen, 4, val, key, [&] { return u64(val, out.created); });
                       if (key == "model")
                           return take(seen, 8, val, key, [&] { return string(val, out.model); });
                       if (key == "choices") {
                           return take(seen, 16, val, key, [&] {
                               return list(val, out.choices, [&](od::value& e, ChatCompletionChoice& c) {
                                   return choice(e, c);
                               });
                           });
                       }
                       if (key == "usage")
                           return take(seen, 32, val, key, [&] { return usage(val, out.usage); });
                       return Step::Unknown;
                   }) &&
           require(seen, at,
                   {{1, "id"}, {2, "object"}, {4, "created"}, {8, "model"}, {16, "choices"}, {32, "usage"}});
}

bool Decoder::choice(od::value& v, ChatCompletionChoice& out) {
    unsigned seen = 0;
    const char* at = start(v);
    return object(v, "struct ChatCompletionChoice",
                  [&](std::string_view key, od::value& val) {
                      if (key == "index") return take(seen, 1, val, key, [&] { return u32(val, out.index); });
                      if (key == "message") {
                          return take(seen, 2, val, key, [&] { return answer_message(val, out.message); });
                      }
                      if (key == "finish_reason") {
                          return take(seen, 4, val, key, [&] { return string(val, out.finish_reason); });
                      }
                      return Step::Unknown;
                  }) &&
           require(seen, at, {{1, "index"}, {2, "message"}, {4, "finish_reason"}});
}

// The local LLM's answer must hold a text: its content may be neither null nor absent.
bool Decoder::answer_message(od::value& v, ChatMessage& out) {
    const char* at = start(v);
    content_at_ = nullptr;
    if (!message(v, out)) return false;
    if (content_at_ == nullptr) return fail(at, "missing field `content`");
    if (!out.content.is_none()) return true;
    fail_untagged(content_at_, "MessageContent");
    fault.segments.push_back(".content");
    return false;
}

bool Decoder::usage(od::value& v, Usage& out) {
    unsigned seen = 0;
    const char* at = start(v);
    return object(v, "struct Usage",
                  [&](std::string_view key, od::value& val) {
                      if (key == "prompt_tokens")
                          return take(seen, 1, val, key, [&] { return u32(val, out.prompt_tokens); });
                      if (key == "completion_tokens") {
                          return take(seen, 2, val, key, [&] { return u32(val, out.completion_tokens); });
                      }
                      if (key == "total_tokens")
                          return take(seen, 4, val, key, [&] { return u32(val, out.total_tokens); });
                      return Step::Unknown;
                  }) &&
           require(seen, at, {{1, "prompt_tokens"}, {2, "completion_tokens"}, {4, "total_tokens"}});
}

}  // namespace detail

namespace {

using detail::Decoder;
using detail::od::document;

// Per thread: the parser and a padded copy of the text, both keeping their capacity between
// calls, so a decode allocates only for the records it builds.
struct ThreadState {
    detail::od::parser parser;
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;
};

thread_local ThreadState state;

const char* padded_copy(std::string_view json) {
    const std::size_t need = json.size() + simdjson::SIMDJSON_PADDING;
    if (state.capacity < need) {
        state.buffer = std::make_unique_for_overwrite<char[]>(need);
        state.capacity = need;
    }
    if (!json.empty()) std::memcpy(state.buffer.get(), json.data(), json.size());
    std::memset(state.buffer.get() + json.size(), 0, simdjson::SIMDJSON_PADDING);
    return state.buffer.get();
}

DecodeError to_error(std::string_view text, const char* base, const detail::Fault& fault) {
    DecodeError error;
    std::size_t offset = 0;
    std::string message;
    if (auto syntax = detail::find_syntax_fault(text)) {
        error.kind = DecodeError::Kind::Syntax;
        error.path = std::move(syntax->path);
        offset = syntax->offset;
        message = std::move(syntax->message);
    } else {
        error.kind = DecodeError::Kind::Data;
        error.path = fault.path();
        offset = fault.at != nullptr ? static_cast<std::size_t>(fault.at - base) : 0;
        message = fault.message;
    }
    const auto at = detail::line_column(text, offset);
    error.line = at.line;
    error.column = at.column;
    error.message = fmt::format("{} at line {} column {}", message, at.line, at.column);
    return error;
}

// Runs `read(decoder, document, text, out)` over a padded copy of `json`; `text` views the copy.
template <class T, class Read>
std::expected<T, DecodeError> run(std::string_view json, Read read) {
    const char* base = padded_copy(json);
    Decoder decoder;
    T out{};
    document doc;
    if (auto err = state.parser.iterate(base, json.size(), state.capacity).get(doc)) {
        decoder.fail(base, err);
    } else if (read(decoder, doc, std::string_view(base, json.size()), out)) {
        return out;
    }
    return std::unexpected(to_error(json, base, decoder.fault));
}

// A document that is one record: its object, then nothing but white space.
template <class Fields>
bool root_record(Decoder& d, document& doc, std::string_view what, Fields fields) {
    detail::od::json_type t{};
    if (!d.type(doc, t)) return false;
    if (t != detail::od::json_type::object) return d.type_error(doc, t, what);
    const char* at = Decoder::start(doc);
    detail::od::object obj;
    if (auto err = doc.get_object().get(obj)) return d.fail(at, err);
    if (!d.enter(at) || !fields(obj, at)) return false;
    const char* rest = nullptr;
    if (doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS) return true;
    return d.fail(rest, "trailing characters");
}

}  // namespace

std::expected<void, DecodeError> detail::decode_object(
    std::string_view json, Decoder& decoder, std::string_view what,
    const std::function<bool(detail::od::object&, const char*)>& fields) {
    const char* base = padded_copy(json);
    decoder.base = base;
    document doc;
    if (auto err = state.parser.iterate(base, json.size(), state.capacity).get(doc)) {
        decoder.fail(base, err);
    } else if (root_record(decoder, doc, what, fields)) {
        return {};
    }
    return std::unexpected(to_error(json, base, decoder.fault));
}

std::string DecodeError::display() const {
    return path.empty() ? message : fmt::format("{}: {}", path, message);
}

std::expected<ChatCompletionRequest, DecodeError> decode_request(std::string_view json,
                                                                 RequestLayout* layout) {
    if (layout != nullptr) *layout = {};
    return run<ChatCompletionRequest>(
        json, [layout](Decoder& d, document& doc, std::string_view text, auto& out) {
            d.layout = layout;
            d.base = text.data();
            return root_record(d, doc, "struct ChatCompletionRequest",
                               [&](auto& obj, const char* at) { return d.request(obj, at, out); });
        });
}

std::expected<ChatCompletionResponse, DecodeError> decode_response(std::string_view json) {
    return run<ChatCompletionResponse>(json, [](Decoder& d, document& doc, std::string_view, auto& out) {
        return root_record(d, doc, "struct ChatCompletionResponse",
                           [&](auto& obj, const char* at) { return d.response(obj, at, out); });
    });
}

std::expected<JsonValue, DecodeError> decode_value(std::string_view json) {
    return run<JsonValue>(json, [](Decoder& d, document& doc, std::string_view text, auto& out) {
        return d.json_root(doc, text, out);
    });
}

std::expected<std::vector<std::optional<JsonValue>>, DecodeError> decode_members(
    std::string_view json, std::span<const std::string_view> names) {
    return run<std::vector<std::optional<JsonValue>>>(
        json, [names](Decoder& d, document& doc, std::string_view text, auto& out) {
            return d.root_members(doc, text, names, out);
        });
}

std::expected<ContentPart, DecodeError> decode_content_part(std::string_view json) {
    // The parser's root checks cover only documents read through get_object(); a document read
    // as a value is checked for syntax first instead. Not on any hot road.
    if (detail::find_syntax_fault(json)) return std::unexpected(to_error(json, json.data(), {}));
    return run<ContentPart>(json, [](Decoder& d, document& doc, std::string_view, auto& out) {
        detail::od::value root;
        if (doc.get_value().get(root) != simdjson::SUCCESS) {  // a scalar: no part
            detail::od::json_type t{};
            return d.type(doc, t) && d.type_error(doc, t, "internally tagged enum ContentPart");
        }
        return d.content_part(root, out);
    });
}

}  // namespace gatrix::types
