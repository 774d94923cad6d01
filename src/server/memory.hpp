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

// Keeps the allocator from handing each freed block at the top of a thread's heap straight back
// to the system: glibc does that from 128 KiB of free top on, one madvise per request under
// load, and the pages are faulted in again by the next request. The periodic trim above gives
// back what a burst leaves. Call once, before the worker threads start.
void keep_freed_memory_between_trims();

// One check of the above: trims when more than `slack` bytes are free; returns whether it did.
bool trim_if_slack(std::size_t slack);

}  // namespace gatrix::server
