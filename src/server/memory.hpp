#pragma once
// Giving memory back to the system once a burst of requests has passed.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>

namespace gatrix::server {

// Every `period`, when the allocator holds more than `slack` bytes that are free, returns what
// it can of them to the system (glibc's malloc_trim). A burst of concurrent requests leaves
// hundreds of megabytes free but mapped in the allocator's arenas otherwise. Runs until
// cancelled; checks cost a walk over the arenas, no request waits on them.
boost::asio::awaitable<void> return_freed_memory(std::chrono::milliseconds period, std::size_t slack);

// One check of the above: trims when more than `slack` bytes are free; returns whether it did.
bool trim_if_slack(std::size_t slack);

}  // namespace gatrix::server
