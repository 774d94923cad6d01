#pragma once
// Internal: an allocator that gives blocks of exactly one page their own mapping.

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>

namespace gatrix::http::detail {

// A connection's read buffer is one page while the connection works and none once it has
// settled into an idle wait. Mapped on its own, a page given back returns to the system at
// once; from the heap it would leave a hole between the records of connections that stay,
// which the heap keeps. Any other size comes from the heap. Thread-safe.
void* allocate_page_or_heap(std::size_t n);
void deallocate_page_or_heap(void* p, std::size_t n) noexcept;
inline constexpr std::size_t PAGE_BYTES = 4096;

template <typename T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <typename U>
    PageAllocator(const PageAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_page_or_heap(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { deallocate_page_or_heap(p, n * sizeof(T)); }
    friend bool operator==(PageAllocator, PageAllocator) { return true; }
};

// What a connection reads requests into: one page unless a request needs more.
using ReadBuffer = boost::beast::basic_flat_buffer<PageAllocator<char>>;

// Empties `buffer` and gives its page straight back to the system: for a connection that has
// gone idle, whose page no other connection of this thread is about to need.
void release_to_system(ReadBuffer& buffer) noexcept;

}  // namespace gatrix::http::detail
