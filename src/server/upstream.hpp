#pragma once
// The one request the server sends to the upstream: a POST of a chat-completion request.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "http/client.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"

namespace gatrix::server {

inline constexpr std::string_view CHAT_COMPLETIONS_PATH = "/chat/completions";
inline constexpr std::string_view CALL_UPSTREAM_FAILED = "Failed to call upstream: ";
inline constexpr std::string_view READ_UPSTREAM_FAILED = "Failed to read upstream response: ";

// `upstream_url` followed directly by "/chat/completions"; a trailing slash is kept as it is.
std::string upstream_endpoint(const AppState& state);

// POSTs the request (re-encoded, so keys outside the record are gone) with content type
// application/json and, when present, the client's authorization; nothing else of the client
// travels. Waits for the response head. A failure becomes Error::Upstream "Failed to call
// upstream: ...".
boost::asio::awaitable<std::expected<http::ClientResponse, Error>> post_to_upstream(
    const AppState& state, const types::ChatCompletionRequest& request,
    std::optional<std::string> authorization);

}  // namespace gatrix::server
