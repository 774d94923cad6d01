#pragma once
// Internal: allocators of the server's connections; read buffers whose pages are mapped apart.

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>

namespace gatrix::http::detail {

// A stateless allocator over a pair of functions.
template <typename T, void* (*Allocate)(std::size_t), void (*Deallocate)(void*, std::size_t) noexcept>
struct FunctionAllocator {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = FunctionAllocator<U, Allocate, Deallocate>;
    };
    FunctionAllocator() = default;
    template <typename U>
    FunctionAllocator(const FunctionAllocator<U, Allocate, Deallocate>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(Allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { Deallocate(p, n * sizeof(T)); }
    friend bool operator==(FunctionAllocator, FunctionAllocator) { return true; }
};

// A connection's read buffer is READ_BUFFER_BYTES while the connection works and none once it
// has settled into an idle wait. Mapped on its own, a buffer given back leaves no hole between
// the records of connections that stay (which the heap would keep): a few go to a cache of the
// thread for its next connections, the rest return to the system. The system backs a mapping
// with memory only where it is written, so a small request costs one page of it, while a
// request of a few KiB with its head still comes in one read. Any other size comes from the
// heap. Thread-safe.
void* allocate_page_or_heap(std::size_t n);
void deallocate_page_or_heap(void* p, std::size_t n) noexcept;
inline constexpr std::size_t PAGE_BYTES = 4096;
inline constexpr std::size_t READ_BUFFER_BYTES = 4 * PAGE_BYTES;

template <typename T>
using PageAllocator = FunctionAllocator<T, allocate_page_or_heap, deallocate_page_or_heap>;

// What a connection reads requests into: READ_BUFFER_BYTES unless a request needs more.
using ReadBuffer = boost::beast::basic_flat_buffer<PageAllocator<char>>;

// Small records that live as long as a connection (the connection's own, its session's, its
// timer's, the waits an idle connection keeps pending) take slots in pages of their own size
// class. Records of the same size pack densely, and a page whose slots are all given back
// returns to the system (a few kept for the next ones) instead of leaving a hole in the heap
// between the records of connections that stay. Larger sizes come from the heap. Thread-safe.
void* allocate_slot(std::size_t n);
void deallocate_slot(void* p, std::size_t n) noexcept;

template <typename T>
using SlotAllocator = FunctionAllocator<T, allocate_slot, deallocate_slot>;

// Empties `buffer` and gives its memory straight back to the system: for a connection that has
// gone idle, whose buffer no other connection of this thread is about to need.
void release_to_system(ReadBuffer& buffer) noexcept;

}  // namespace gatrix::http::detail
