#include "server/endpoints.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <utility>

#include "types/json.hpp"

namespace gatrix::server {
namespace {

using types::JsonValue;

JsonValue str(std::string_view text) {
    return JsonValue{std::string(text)};
}
JsonValue num(std::uint64_t n) {
    return JsonValue{n};
}
JsonValue boolean(bool b) {
    return JsonValue{b};
}
JsonValue array(std::initializer_list<JsonValue> items) {
    return JsonValue{JsonValue::Array(items)};
}

// Members may be listed in any order; they are written in ascending byte order of their keys.
JsonValue object(std::initializer_list<std::pair<std::string, JsonValue>> members) {
    JsonValue::Object sorted(members);
    std::ranges::sort(sorted, {}, &std::pair<std::string, JsonValue>::first);
    return JsonValue{std::move(sorted)};
}

std::string encode(const JsonValue& value) {
    std::string out;
    types::encode_value(out, value);
    return out;
}

}  // namespace

http::Response json_response(std::string body, unsigned status) {
    http::Response response;
    response.status = status;
    response.headers.reserve(3);  // with the two CORS headers every answer gets
    response.headers.push_back({"content-type", std::string(JSON_CONTENT_TYPE)});
    response.body = std::move(body);
    return response;
}

http::Response error_response(const Error& error) {
    return json_response(error.json_body(), error.http_status());
}

http::Response health_handler() {
    // The answer never changes; health checks come often, so it is encoded once.
    static const std::string body = encode(object({
        {"status", str("healthy")},
        {"service", str(SERVICE_NAME)},
        {"version", str(SERVICE_VERSION)},
    }));
    return json_response(body);
}

http::Response models_handler(const AppState& state) {
    return json_response(encode(object({
        {"object", str("list")},
        {"data", array({object({
                     {"id", str(state.config.llm.model)},
                     {"object", str("model")},
                     {"created", num(MODEL_CREATED)},
                     {"owned_by", str(SERVICE_NAME)},
                 })})},
    })));
}

http::Response stats_handler(const AppState& state) {
    const std::uint64_t count = state.requests_processed.load(std::memory_order_relaxed);
    return json_response(encode(object({
        {"requests_processed", num(count)},
        {"upstream", str(state.config.server.upstream_url)},
        {"local_llm", str(state.config.llm.endpoint)},
        {"image_pipeline_enabled", boolean(state.config.image_pipeline.enabled)},
        {"tool_execution_enabled", boolean(state.config.tool_execution.enabled)},
    })));
}

std::string local_answer_body(std::string_view model, std::uint64_t created, std::string_view text) {
    return encode(object({
        {"id", str(LOCAL_ANSWER_ID)},
        {"object", str("chat.completion")},
        {"created", num(created)},
        {"model", str(model)},
        {"choices",
         array({object({
             {"index", num(0)},
             {"message", object({{"role", str("assistant")}, {"content", str(text)}})},
             {"finish_reason", str("stop")},
         })})},
        {"usage",
         object({{"prompt_tokens", num(10)}, {"completion_tokens", num(5)}, {"total_tokens", num(15)}})},
    }));
}

std::string local_answer_stream_body(std::string_view model, std::uint64_t created, bool include_usage,
                                     std::string_view text) {
    const auto chunk = [&](JsonValue choices, std::optional<JsonValue> usage) {
        JsonValue::Object members = {
            {"choices", std::move(choices)},
            {"created", num(created)},
            {"id", str(LOCAL_ANSWER_ID)},
            {"model", str(model)},
            {"object", str("chat.completion.chunk")},
        };
        if (usage) members.emplace_back("usage", std::move(*usage));
        return "data: " + encode(JsonValue{std::move(members)}) + "\n\n";
    };
    const auto choice = [](JsonValue delta, JsonValue finish_reason) {
        return array({object(
            {{"index", num(0)}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}})});
    };
    std::string out =
        chunk(choice(object({{"role", str("assistant")}, {"content", str(text)}}),
                     JsonValue{nullptr}),
              std::nullopt);
    out += chunk(choice(object({}), str("stop")), std::nullopt);
    if (include_usage) {
        out += chunk(
            array({}),
            object({{"prompt_tokens", num(10)}, {"completion_tokens", num(5)}, {"total_tokens", num(15)}}));
    }
    out += "data: [DONE]\n\n";
    return out;
}

std::string cache_answer_body() {
    return encode(object({
        {"error", object({{"code", str(CACHE_NOT_IMPLEMENTED_CODE)},
                          {"message", str(CACHE_NOT_IMPLEMENTED_MESSAGE)}})},
    }));
}

}  // namespace gatrix::server
