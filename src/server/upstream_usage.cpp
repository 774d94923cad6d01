#include "server/upstream_usage.hpp"

#include <simdjson.h>

#include <charconv>
#include <cstring>
#include <string>

namespace gatrix::server {
namespace {

namespace od = simdjson::ondemand;

// Where each protocol's usage object keeps its counts.
struct UsageNames {
    std::string_view prompt;
    std::string_view completion;
    std::string_view cached;  // a member of `details`, or of the usage itself when that is empty
    std::string_view details;
    std::string_view cache_write;  // empty: the protocol reports none
};

constexpr UsageNames CHAT_NAMES{"prompt_tokens", "completion_tokens", "cached_tokens",
                                "prompt_tokens_details", ""};
constexpr UsageNames RESPONSES_NAMES{"input_tokens", "output_tokens", "cached_tokens", "input_tokens_details",
                                     ""};
constexpr UsageNames MESSAGES_NAMES{"input_tokens", "output_tokens", "cache_read_input_tokens", "",
                                    "cache_creation_input_tokens"};

// What the top level of one text holds: its `type`, its own `usage`, and the `usage` of the
// member that wraps the answer in a stream event (`response`, `message`).
struct TopLevel {
    std::string type;
    bool has_type = false;
    UsageReading usage;
    UsageReading wrapped_usage;
};

// A text this large is parsed with a parser of its own, so that no thread keeps its buffers.
constexpr std::size_t KEEP_CAPACITY = 256 * 1024;

struct ThreadParser {
    od::parser parser;
    std::string padded;
};

thread_local ThreadParser thread_parser;

// A count: a JSON integer from 0 to 2^64-1. Anything else (null, a negative or fractional
// number, a string) is no count. The token is read from the text, so a value of another type
// is left for the iteration to step over.
bool read_count(od::value& value, std::optional<std::uint64_t>& out) {
    od::json_type type{};
    if (value.type().get(type) != simdjson::SUCCESS) return false;
    if (type != od::json_type::number) return true;
    std::string_view token = value.raw_json_token();
    while (!token.empty() &&
           (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r'))
        token.remove_suffix(1);
    std::uint64_t n = 0;
    const char* end = token.data() + token.size();
    const auto [stop, ec] = std::from_chars(token.data(), end, n);
    if (ec == std::errc() && stop == end) out = n;
    return true;
}

// Calls on_member(key, value) -> bool for each member of `object`; false on the first failure.
template <class F>
bool each_member(od::object& object, F&& on_member) {
    for (auto member : object) {
        od::field field;
        if (std::move(member).get(field) != simdjson::SUCCESS) return false;
        std::string_view key;
        if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
        od::value value = field.value();
        if (!on_member(key, value)) return false;
    }
    return true;
}

// `value` as an object, or false when it is none (it is then left for the iteration to skip).
bool as_object(od::value& value, od::object& out, bool& is_object) {
    od::json_type type{};
    if (value.type().get(type) != simdjson::SUCCESS) return false;
    is_object = type == od::json_type::object;
    return !is_object || value.get_object().get(out) == simdjson::SUCCESS;
}

bool read_usage_object(od::value& value, const UsageNames& names, UsageReading& out) {
    od::object usage;
    bool is_object = false;
    if (!as_object(value, usage, is_object)) return false;
    if (!is_object) return true;  // "usage": null
    return each_member(usage, [&](std::string_view key, od::value& member) {
        if (key == names.prompt) return read_count(member, out.prompt);
        if (key == names.completion) return read_count(member, out.completion);
        if (!names.cache_write.empty() && key == names.cache_write)
            return read_count(member, out.cache_write);
        if (names.details.empty() && key == names.cached) return read_count(member, out.cached_prompt);
        if (!names.details.empty() && key == names.details) {
            od::object details;
            bool details_object = false;
            if (!as_object(member, details, details_object)) return false;
            if (!details_object) return true;
            return each_member(details, [&](std::string_view inner, od::value& count) {
                return inner != names.cached || read_count(count, out.cached_prompt);
            });
        }
        return true;
    });
}

// Reads the top level of `json`; false when it is no JSON object (or breaks off anywhere).
bool read_top_level(std::string_view json, const UsageNames& names, std::string_view wrapper, TopLevel& out) {
    ThreadParser local;
    ThreadParser& p = json.size() > KEEP_CAPACITY ? local : thread_parser;
    p.padded.resize(json.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(p.padded.data(), json.data(), json.size());

    od::document doc;
    if (p.parser.iterate(p.padded.data(), json.size(), p.padded.size()).get(doc) != simdjson::SUCCESS)
        return false;
    od::object root;
    if (doc.get_object().get(root) != simdjson::SUCCESS) return false;
    const bool read = each_member(root, [&](std::string_view key, od::value& value) {
        if (key == "type") {
            od::json_type type{};
            if (value.type().get(type) != simdjson::SUCCESS) return false;
            if (type != od::json_type::string) return true;
            std::string_view text;
            if (value.get_string().get(text) != simdjson::SUCCESS) return false;
            out.type.assign(text);
            out.has_type = true;
            return true;
        }
        if (key == "usage") return read_usage_object(value, names, out.usage);
        if (!wrapper.empty() && key == wrapper) {
            od::object wrapped;
            bool is_object = false;
            if (!as_object(value, wrapped, is_object)) return false;
            if (!is_object) return true;
            return each_member(wrapped, [&](std::string_view inner, od::value& member) {
                return inner != "usage" || read_usage_object(member, names, out.wrapped_usage);
            });
        }
        return true;
    });
    // Counts from a text that turns out not to be JSON further on are not trusted. (Reading the
    // root as an object has checked that the text ends where the object does.)
    return read;
}

}  // namespace

void UsageReading::update(const UsageReading& later) {
    if (later.prompt) prompt = later.prompt;
    if (later.completion) completion = later.completion;
    if (later.cached_prompt) cached_prompt = later.cached_prompt;
    if (later.cache_write) cache_write = later.cache_write;
}

UsageReading read_chat_usage(std::string_view json) {
    TopLevel top;
    if (!read_top_level(json, CHAT_NAMES, {}, top)) return {};
    return top.usage;
}

UsageReading read_responses_usage(std::string_view json) {
    TopLevel top;
    if (!read_top_level(json, RESPONSES_NAMES, "response", top)) return {};
    // A whole answer has no `type`; an event carries the finished response's counts only when it
    // ends the response (the first events hold the response as it starts, without usage).
    if (!top.has_type) return top.usage;
    if (top.type == "response.completed" || top.type == "response.incomplete" ||
        top.type == "response.failed")
        return top.wrapped_usage;
    return {};
}

UsageReading read_messages_usage(std::string_view json) {
    TopLevel top;
    if (!read_top_level(json, MESSAGES_NAMES, "message", top)) return {};
    if (!top.has_type || top.type == "message") return top.usage;
    if (top.type == "message_start") {
        // Its output count is where the stream starts; message_delta brings the final one.
        UsageReading start = top.wrapped_usage;
        start.completion.reset();
        return start;
    }
    if (top.type == "message_delta") {
        UsageReading delta;
        delta.completion = top.usage.completion;
        return delta;
    }
    return {};
}

UsageReading read_usage(metrics::ClientProtocol protocol, std::string_view json) {
    switch (protocol) {
        case metrics::ClientProtocol::Chat: return read_chat_usage(json);
        case metrics::ClientProtocol::Responses: return read_responses_usage(json);
        case metrics::ClientProtocol::Messages: return read_messages_usage(json);
    }
    return {};
}

std::optional<metrics::ClientProtocol> protocol_named(std::string_view name) {
    if (name == "chat") return metrics::ClientProtocol::Chat;
    if (name == "responses") return metrics::ClientProtocol::Responses;
    if (name == "messages") return metrics::ClientProtocol::Messages;
    return std::nullopt;
}

bool may_hold_usage(std::string_view text) {
    constexpr std::string_view key = "\"usage\"";
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        std::size_t i = at + key.size();
        const auto skip_space = [&] {
            while (i < text.size() &&
                   (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
                ++i;
        };
        skip_space();
        if (i >= text.size() || text[i] != ':') continue;
        ++i;
        skip_space();
        if (i < text.size() && text[i] == '{') return true;
    }
    return false;
}

void count_usage(metrics::ClientProtocol protocol, const UsageReading& reading) {
    using metrics::TokenKind;
    if (reading.prompt) metrics::count_upstream_tokens(protocol, TokenKind::Prompt, *reading.prompt);
    if (reading.completion)
        metrics::count_upstream_tokens(protocol, TokenKind::Completion, *reading.completion);
    if (reading.cached_prompt)
        metrics::count_upstream_tokens(protocol, TokenKind::CachedPrompt, *reading.cached_prompt);
    if (reading.cache_write)
        metrics::count_upstream_tokens(protocol, TokenKind::CacheWrite, *reading.cache_write);
}

void count_answer_usage(metrics::ClientProtocol protocol, unsigned status, std::string_view body) {
    if (status < 200 || status > 299 || !may_hold_usage(body)) return;
    count_usage(protocol, read_usage(protocol, body));
}

void count_answer_usage(std::string_view protocol, unsigned status, std::string_view body) {
    if (const auto known = protocol_named(protocol)) count_answer_usage(*known, status, body);
}

}  // namespace gatrix::server
