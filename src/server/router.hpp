#pragma once
// The route table: exact paths, every method, CORS on every answer.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

#include "http/server.hpp"
#include "server/app_state.hpp"

namespace gatrix::server {

inline constexpr std::string_view CHAT_COMPLETIONS_ROUTE = "/v1/chat/completions";
inline constexpr std::string_view RESPONSES_ROUTE = "/v1/responses";
inline constexpr std::string_view MESSAGES_ROUTE = "/v1/messages";
inline constexpr std::string_view MODELS_ROUTE = "/v1/models";
// Claude Code's connectivity check: answered 200 with an empty body to GET and HEAD.
inline constexpr std::string_view HELLO_ROUTE = "/api/hello";
inline constexpr std::string_view HEALTH_ROUTE = "/health";
inline constexpr std::string_view STATS_ROUTE = "/stats";

// Answers one request: an OPTIONS request with the preflight answer, a known path with its
// handler (whatever the method), a relayed path (other /v1/ paths with `passthrough.other-paths`,
// /v1/models and /v1/models/... with `passthrough.models: upstream`) with the upstream's answer,
// any other path with 404 and an empty body. Never throws.
boost::asio::awaitable<http::Response> route(std::shared_ptr<const AppState> state, http::Request request);

// The answer of `route` for the requests it answers without waiting for anything (preflights,
// the models list, health, stats, metrics); std::nullopt for the others. Never throws.
std::optional<http::Response> answer_at_once(const AppState& state, const http::Request& request);

// The handler the listener calls; it keeps `state` alive for as long as it exists.
http::Handler make_router(std::shared_ptr<const AppState> state);
// The same routes' quick handler (answer_at_once).
http::QuickHandler make_quick_router(std::shared_ptr<const AppState> state);

}  // namespace gatrix::server
