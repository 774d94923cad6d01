#include "server/router.hpp"

#include "metrics/metrics.hpp"
#include "server/chat_completions.hpp"
#include "server/cors.hpp"
#include "server/endpoints.hpp"
#include "server/exchange_handler.hpp"
#include "server/messages_adapter.hpp"
#include "server/metrics_endpoint.hpp"
#include "server/passthrough.hpp"
#include "server/responses_adapter.hpp"

namespace gatrix::server {

namespace {

// `passthrough.models: upstream`: the models a client can call through Gatrix are the upstream's,
// so the upstream's list and entries are what it sees.
bool models_from_upstream(const AppState& state, std::string_view path) {
    if (!path.starts_with(MODELS_ROUTE)) return false;
    const std::string_view rest = path.substr(MODELS_ROUTE.size());
    return (rest.empty() || rest.starts_with('/')) && state.config.passthrough.models == "upstream";
}

}  // namespace

std::optional<http::Response> answer_at_once(const AppState& state, const http::Request& request) {
    if (is_preflight(request)) return preflight_response();

    http::Response response;
    if (request.path == MODELS_ROUTE) {
        if (models_from_upstream(state, request.path)) return std::nullopt;
        response = models_handler(state);
    } else if (request.path == HEALTH_ROUTE) {
        response = health_handler();
    } else if (request.path == STATS_ROUTE) {
        response = stats_handler(state);
    } else if (request.path == METRICS_ROUTE) {
        response = metrics_handler();
    } else if (request.path == HELLO_ROUTE && (request.method == "GET" || request.method == "HEAD")) {
        response.status = 200;
    } else {
        return std::nullopt;
    }
    add_cors_headers(response);
    return response;
}

boost::asio::awaitable<http::Response> route(std::shared_ptr<const AppState> state, http::Request request) {
    if (auto at_once = answer_at_once(*state, request)) co_return std::move(*at_once);

    http::Response response;
    if (request.path == CHAT_COMPLETIONS_ROUTE) {
        response = co_await chat_completions_handler(state, std::move(request));
    } else if (request.path == RESPONSES_ROUTE) {
        response = co_await handle_exchange(state, responses_adapter(), std::move(request));
    } else if (request.path == MESSAGES_ROUTE) {
        response = co_await handle_exchange(state, messages_adapter(), std::move(request));
    } else if (request.path.starts_with(MESSAGES_ROUTE) && request.path[MESSAGES_ROUTE.size()] == '/') {
        // count_tokens and the rest of the Messages API go to that API's own base whatever
        // other-paths says: a client of the API needs them, and no other upstream serves them.
        if (request.body_too_large) {
            metrics::count_refused(413);
            response = messages_error(413, MESSAGES_TOO_LARGE);
        } else {
            response = co_await relay_other_path(state, std::move(request), &messages_adapter(),
                                                 state->config.server.anthropic_upstream_url);
        }
    } else if (models_from_upstream(*state, request.path) ||
               (state->config.passthrough.other_paths && request.path.starts_with(RELAYED_PREFIX))) {
        response = co_await relay_other_path(state, std::move(request));
    } else {
        response.status = 404;
    }
    add_cors_headers(response);
    co_return response;
}

http::Handler make_router(std::shared_ptr<const AppState> state) {
    // Not a coroutine itself: the coroutine frame owns its own copy of the state, so it does
    // not depend on the lifetime of this closure.
    return [state = std::move(state)](http::Request request) { return route(state, std::move(request)); };
}

http::QuickHandler make_quick_router(std::shared_ptr<const AppState> state) {
    return
        [state = std::move(state)](const http::Request& request) { return answer_at_once(*state, request); };
}

}  // namespace gatrix::server
