#pragma once
// The chat-completions route: decoding, counting, and the road through the pipeline (a local
// answer, the cache placeholder, or the upstream's answer).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "http/server.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"
#include "types/json.hpp"

namespace gatrix::metrics {
class RequestScope;
}

namespace gatrix::server {

// One decoded chat-completion request. The record is what the pipeline reads; the client's
// body and headers are what the upstream receives.
struct ChatRequest {
    types::ChatCompletionRequest record;
    types::RequestLayout layout;  // where the model and each content stand in `body`
    std::string body;             // the client's bytes
    http::Headers headers;        // the client's headers
    std::optional<std::string> authorization;
};

// Answers one request to "/v1/chat/completions", whatever its method. A body that does not
// decode is refused with a plain-text answer and not counted; every later failure becomes the
// error's JSON answer. Never throws; any number may run at once.
boost::asio::awaitable<http::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                                http::Request request);

// Runs the pipeline and answers by its route: the cache placeholder, the local answer (fixed, or
// written by the local model when `routing.local-answers` says so), or the upstream's answer to
// the client's bytes with the shortened contents spliced in. A streaming request (when streams
// are pre-processed) gets its answers as event streams. If the pipeline fails, the client's bytes
// are forwarded unchanged. Fails only with Error::Upstream "Failed to call upstream: ...".
// When given, `metered` learns the route and whether the answer was local; it must outlive the call.
boost::asio::awaitable<std::expected<http::Response, Error>> preprocessed_chat_completions(
    std::shared_ptr<const AppState> state, ChatRequest request, metrics::RequestScope* metered = nullptr);

// The client's body with the content of every message the pipeline shortened replaced by the
// pipeline's; all other bytes, members and their order are the client's.
std::string upstream_body(const ChatRequest& request, const std::vector<types::ChatMessage>& messages,
                          const std::vector<std::size_t>& changed);

}  // namespace gatrix::server
