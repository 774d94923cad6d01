#pragma once
// Turning a chat-completions request body into a ChatCompletionRequest, or into the plain-text
// refusal the client receives instead.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/server.hpp"
#include "types/chat.hpp"
#include "types/json.hpp"

namespace gatrix::server {

inline constexpr std::string_view MISSING_JSON_CONTENT_TYPE =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view BODY_TOO_LARGE = "Failed to buffer the request body";
inline constexpr std::string_view JSON_SYNTAX_ERROR = "Failed to parse the request body as JSON";
inline constexpr std::string_view JSON_DATA_ERROR =
    "Failed to deserialize the JSON body into the target type";
inline constexpr std::string_view PLAIN_TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";

// Whether a Content-Type value names JSON: application/json, or any type whose subtype ends in
// "+json"; parameters allowed, letter case ignored.
bool is_json_content_type(std::string_view value);

// Checks, in this order, the content type (415), the body size (413), the JSON syntax (400) and
// the request's shape (422). A refusal is a complete response with a plain-text body.
// With `layout`, also records where the model and the message contents stand in the body.
std::expected<types::ChatCompletionRequest, http::Response> decode_chat_request(
    const http::Request& request, types::RequestLayout* layout = nullptr);

// The first "authorization" header when its value holds only visible ASCII and tabs (an empty
// value included); absent otherwise.
std::optional<std::string> capture_authorization(const http::Headers& headers);

}  // namespace gatrix::server
