#pragma once
// The chat-completions route.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "http/server.hpp"
#include "server/app_state.hpp"

namespace gatrix::server {

// Answers one request to "/v1/chat/completions", whatever its method, through the chat adapter
// and the generic handler (server/exchange_handler.hpp): a body that does not decode is refused
// with a plain-text answer and not counted; every later failure becomes the error's JSON answer.
// Never throws; any number may run at once.
boost::asio::awaitable<http::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                                http::Request request);

}  // namespace gatrix::server
