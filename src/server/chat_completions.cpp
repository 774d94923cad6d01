#include "server/chat_completions.hpp"

#include "server/chat_adapter.hpp"
#include "server/exchange_handler.hpp"

namespace gatrix::server {

boost::asio::awaitable<http::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                                http::Request request) {
    co_return co_await handle_exchange(std::move(state), chat_adapter(), std::move(request));
}

}  // namespace gatrix::server
