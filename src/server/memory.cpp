#include "server/memory.hpp"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gatrix::server {

bool trim_if_slack(std::size_t slack) {
    const struct mallinfo2 info = ::mallinfo2();
    if (info.fordblks <= slack) return false;
    ::malloc_trim(0);
    return true;
}

boost::asio::awaitable<void> return_freed_memory(std::chrono::milliseconds period, std::size_t slack) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return;  // cancelled: the server is stopping
        trim_if_slack(slack);
    }
}

}  // namespace gatrix::server
