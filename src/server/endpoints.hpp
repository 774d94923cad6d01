#pragma once
// The three small read-only endpoints and the JSON answers the server builds itself.
//
// Every body is compact JSON with the members of each object in ascending byte order of their
// keys. None of these can fail.

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "http/server.hpp"
#include "server/app_state.hpp"
#include "version.hpp"

namespace gatrix::server {

inline constexpr std::string_view SERVICE_NAME = "gatrix";
inline constexpr std::string_view SERVICE_VERSION = VERSION;
inline constexpr std::uint64_t MODEL_CREATED = 1700000000;
inline constexpr std::string_view LOCAL_ANSWER_ID = "gatrix-local";
inline constexpr std::string_view LOCAL_ANSWER_CONTENT = "Task handled locally by GATRIX.";
inline constexpr std::string_view CACHE_NOT_IMPLEMENTED_CODE = "CACHE_NOT_IMPLEMENTED";
inline constexpr std::string_view CACHE_NOT_IMPLEMENTED_MESSAGE = "Caching is not yet implemented";
inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json";

// {"service":"gatrix","status":"healthy","version":"0.1.0"}
http::Response health_handler();
// The configured local model as the one entry of a model list.
http::Response models_handler(const AppState& state);
// The request counter and four configuration values.
http::Response stats_handler(const AppState& state);

// The fixed chat-completion answer for requests handled locally; `created` is Unix seconds.
// `text` is the answer's content.
std::string local_answer_body(std::string_view model, std::uint64_t created,
                              std::string_view text = LOCAL_ANSWER_CONTENT);
// The same answer as a server-sent event stream: a chunk with the role and the text, a chunk
// with an empty delta and "finish_reason":"stop", a chunk with no choices and the usage when
// `include_usage`, then "data: [DONE]".
std::string local_answer_stream_body(std::string_view model, std::uint64_t created, bool include_usage,
                                     std::string_view text = LOCAL_ANSWER_CONTENT);
// The placeholder answered (with status 200) for the cached route.
std::string cache_answer_body();

// A 200 (or `status`) response with content type application/json.
http::Response json_response(std::string body, unsigned status = 200);
// The error's status and its JSON body.
http::Response error_response(const Error& error);

}  // namespace gatrix::server
