#pragma once
// The Anthropic Messages API as an adapter: POST /v1/messages, sent on to
// `server.anthropic-upstream-url` + "/messages".

#include <string>
#include <string_view>

#include "http/server.hpp"
#include "server/adapter.hpp"

namespace gatrix::server {

inline constexpr std::string_view MESSAGES_LOCAL_ANSWER_ID = "msg_gatrix_local";
// The message of the 413 answered to a body over `server.max-request-bytes` on this road.
inline constexpr std::string_view MESSAGES_TOO_LARGE = "Request exceeds the maximum allowed number of bytes";

// The one instance; see adapter.hpp. Every answer Gatrix gives on this road itself (refusals
// and errors) is the API's error shape, so the SDKs raise their usual errors.
const ProtocolAdapter& messages_adapter();

// The API's error type for an HTTP status: 401 authentication_error, 402 billing_error, 403
// permission_error, 404 not_found_error, 413 request_too_large, 429 rate_limit_error, 529
// overloaded_error, any other 5xx api_error, any other status invalid_request_error.
std::string_view messages_error_type(unsigned status);

// A response of `status` with the body {"error":{"message":...,"type":...},"type":"error"}
// (compact, keys ascending), the type by messages_error_type.
http::Response messages_error(unsigned status, std::string_view message);

}  // namespace gatrix::server
