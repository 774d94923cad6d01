#include "http/page_allocator.hpp"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <new>

namespace gatrix::http::detail {

namespace {

bool page_aligned(const void* p) {
    return (reinterpret_cast<std::uintptr_t>(p) & (PAGE_BYTES - 1)) == 0;
}

// A page the system would not map comes from the heap at an address that is not page-aligned
// (what tells the two apart when it is given back); the byte before it holds its offset.
void* heap_page() {
    auto* raw = static_cast<unsigned char*>(::operator new(PAGE_BYTES + 32));
    unsigned char* p = raw + 16;
    if (page_aligned(p)) p += 16;
    p[-1] = static_cast<unsigned char>(p - raw);
    return p;
}

// Pages given back lately, kept for the next connections of this thread: a page mapped and
// unmapped per connection costs two system calls and, in a process with several threads, a
// flush of the other cores' address translations. Few enough that idle connections gain.
struct PageCache {
    static constexpr std::size_t KEPT = 8;
    std::array<void*, KEPT> pages{};
    std::size_t count = 0;
    ~PageCache() {
        while (count > 0) ::munmap(pages[--count], PAGE_BYTES);
    }
};
thread_local PageCache cache;
thread_local bool bypass_cache = false;

}  // namespace

void* allocate_page_or_heap(std::size_t n) {
    if (n != PAGE_BYTES) return ::operator new(n);
    if (cache.count > 0) return cache.pages[--cache.count];
    void* p = ::mmap(nullptr, PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? heap_page() : p;
}

void deallocate_page_or_heap(void* p, std::size_t n) noexcept {
    if (n != PAGE_BYTES) {
        ::operator delete(p);
    } else if (page_aligned(p)) {
        if (cache.count < PageCache::KEPT && !bypass_cache)
            cache.pages[cache.count++] = p;
        else
            ::munmap(p, PAGE_BYTES);
    } else {
        auto* page = static_cast<unsigned char*>(p);
        ::operator delete(page - page[-1]);
    }
}

void release_to_system(ReadBuffer& buffer) noexcept {
    bypass_cache = true;
    buffer.clear();
    buffer.shrink_to_fit();
    bypass_cache = false;
}

}  // namespace gatrix::http::detail
