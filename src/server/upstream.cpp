#include "server/upstream.hpp"

#include "types/json.hpp"

namespace gatrix::server {

std::string upstream_endpoint(const AppState& state) {
    std::string url = state.config.server.upstream_url;
    url += CHAT_COMPLETIONS_PATH;
    return url;
}

boost::asio::awaitable<std::expected<http::ClientResponse, Error>> post_to_upstream(
    const AppState& state, const types::ChatCompletionRequest& request,
    std::optional<std::string> authorization) {
    http::Headers headers;
    headers.push_back({"content-type", "application/json"});
    if (authorization) headers.push_back({"authorization", std::move(*authorization)});
    const std::string url = upstream_endpoint(state);
    auto response = co_await state.http_client.post(url, std::move(headers), types::encode_request(request));
    if (!response)
        co_return std::unexpected(
            Error::upstream(std::string(CALL_UPSTREAM_FAILED) + response.error().message));
    co_return std::move(*response);
}

}  // namespace gatrix::server
