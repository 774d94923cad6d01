#include "server/memory.hpp"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gatrix::server {

void keep_freed_memory_between_trims() {
    // Below the trim slack, so that what stays mapped this way is what a trim would leave too.
    constexpr int TRIM_THRESHOLD = 8 * 1024 * 1024;
    // Setting the trim threshold freezes glibc's adaptive mmap threshold at its start value;
    // blocks from 1 MiB on (large answers) still get their own mapping, returned when freed.
    constexpr int MMAP_THRESHOLD = 1024 * 1024;
    ::mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
    ::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
}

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
