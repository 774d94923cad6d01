#pragma once
// Whether a coroutine has been asked to stop: the one test of its cancellation state that every
// module uses, so that what counts as asked stays the same everywhere.

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>

namespace gatrix::http {

// True once any kind of cancellation (terminal, partial or total) was emitted to the coroutine
// whose state this is; use it as `cancelled(co_await boost::asio::this_coro::cancellation_state)`.
inline bool cancelled(const boost::asio::cancellation_state& state) noexcept {
    return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace gatrix::http
