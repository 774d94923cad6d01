#pragma once
// The chat-completions route: decoding, counting, and the non-streaming road through the
// pipeline (a local answer, the cache placeholder, or the upstream's answer).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "http/server.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"

namespace gatrix::server {

// Answers one request to "/v1/chat/completions", whatever its method. A body that does not
// decode is refused with a plain-text answer and not counted; every later failure becomes the
// error's JSON answer. Never throws; any number may run at once.
boost::asio::awaitable<http::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                                http::Request request);

// Runs the pipeline and answers by its route. If the pipeline fails, the request is forwarded
// exactly as decoded. Fails only with the two upstream errors ("Failed to call upstream: ...",
// "Failed to read upstream response: ...").
boost::asio::awaitable<std::expected<http::Response, Error>> non_stream_chat_completions(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization);

}  // namespace gatrix::server
