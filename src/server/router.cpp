#include "server/router.hpp"

#include "server/chat_completions.hpp"
#include "server/cors.hpp"
#include "server/endpoints.hpp"
#include "server/metrics_endpoint.hpp"
#include "server/passthrough.hpp"

namespace gatrix::server {

boost::asio::awaitable<http::Response> route(std::shared_ptr<const AppState> state, http::Request request) {
    if (is_preflight(request)) co_return preflight_response();

    http::Response response;
    if (request.path == CHAT_COMPLETIONS_ROUTE) {
        response = co_await chat_completions_handler(state, std::move(request));
    } else if (request.path == MODELS_ROUTE) {
        response = models_handler(*state);
    } else if (request.path == HEALTH_ROUTE) {
        response = health_handler();
    } else if (request.path == STATS_ROUTE) {
        response = stats_handler(*state);
    } else if (request.path == METRICS_ROUTE) {
        response = metrics_handler();
    } else if (state->config.passthrough.other_paths && request.path.starts_with(RELAYED_PREFIX)) {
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

}  // namespace gatrix::server
