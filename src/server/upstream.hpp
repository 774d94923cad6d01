#pragma once
// What the server sends to the upstream, and which of the upstream's headers come back.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "http/client.hpp"
#include "http/headers.hpp"
#include "server/app_state.hpp"

namespace gatrix::server {

inline constexpr std::string_view CALL_UPSTREAM_FAILED = "Failed to call upstream: ";
inline constexpr std::string_view READ_UPSTREAM_FAILED = "Failed to read upstream response: ";

// `upstream_url` followed directly by "/chat/completions"; a trailing slash is kept as it is.
inline const std::string& upstream_endpoint(const AppState& state) {
    return state.upstream_chat_completions_url;
}

// The headers of an upstream request: `content_type` when given, "accept-encoding: identity"
// (the body is relayed, so it must arrive as it will be read), the captured authorization when
// present, and, in the client's order, the client headers that `passthrough.request-headers`
// names or whose name starts with one of its prefixes ("x-stainless-*"; "*" takes them all).
// Never the client's own hop-by-hop and framing headers (nor any its "connection" header
// lists), host, content-length, expect, accept-encoding, content-type, authorization or
// x-gatrix-*. Callers that speak for Gatrix itself (the local model) pass no client headers.
http::Headers upstream_request_headers(const AppState& state, const http::Headers& client_headers,
                                       const std::optional<std::string>& authorization,
                                       std::optional<std::string_view> content_type);

// Appends to `out` the upstream response headers that travel back: "content-encoding" when the
// upstream set one anyway, and those that `passthrough.response-headers` names.
void copy_response_headers(const AppState& state, const http::Headers& upstream, http::Headers& out);

// POSTs `body` (JSON) to the chat-completions endpoint with upstream_request_headers() and waits
// for the response head. A failure becomes Error::Upstream "Failed to call upstream: ...".
boost::asio::awaitable<std::expected<http::ClientResponse, Error>> post_to_upstream(
    const AppState& state, std::string body, const http::Headers& client_headers,
    const std::optional<std::string>& authorization);

}  // namespace gatrix::server
