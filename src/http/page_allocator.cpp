#include "http/page_allocator.hpp"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <new>

namespace gatrix::http::detail {

namespace {

bool page_aligned(const void* p) {
    return (reinterpret_cast<std::uintptr_t>(p) & (PAGE_BYTES - 1)) == 0;
}

// A buffer the system would not map comes from the heap at an address that is not page-aligned
// (what tells the two apart when it is given back); the byte before it holds its offset.
void* heap_buffer() {
    auto* raw = static_cast<unsigned char*>(::operator new(READ_BUFFER_BYTES + 32));
    unsigned char* p = raw + 16;
    if (page_aligned(p)) p += 16;
    p[-1] = static_cast<unsigned char>(p - raw);
    return p;
}

// Read buffers given back lately, kept for the next connections of this thread: a buffer mapped
// and unmapped per connection costs two system calls and, in a process with several threads, a
// flush of the other cores' address translations. Few enough that idle connections gain.
struct PageCache {
    static constexpr std::size_t KEPT = 8;
    std::array<void*, KEPT> pages{};
    std::size_t count = 0;
    ~PageCache() {
        while (count > 0) ::munmap(pages[--count], READ_BUFFER_BYTES);
    }
};
thread_local PageCache cache;
thread_local bool bypass_cache = false;

// Slots: 32-byte size classes up to 512 bytes, each with its pages that have a free slot.
constexpr std::size_t SLOT_GRANULE = 32;
constexpr std::size_t LARGEST_SLOT = 512;
constexpr std::size_t SLOT_CLASSES = LARGEST_SLOT / SLOT_GRANULE;
constexpr std::size_t EMPTY_PAGES_KEPT = 4;  // per class: a busy class does not map and unmap

struct SlotPage {
    SlotPage* prev = nullptr;  // the class's pages with a free slot
    SlotPage* next = nullptr;
    void* free = nullptr;  // slots given back, linked through their first bytes
    std::size_t used = 0;
    std::size_t bumped = 0;  // slots never handed out start here
    bool listed = false;
};
constexpr std::size_t SLOTS_START = (sizeof(SlotPage) + SLOT_GRANULE - 1) / SLOT_GRANULE * SLOT_GRANULE;

struct SlotClass {
    SlotPage* first = nullptr;
    std::size_t empty = 0;  // pages listed with no slot used
};

struct Slots {
    std::mutex mutex;
    std::array<SlotClass, SLOT_CLASSES> classes{};
};

Slots& slots() {
    static Slots* s = new Slots();  // never destroyed: slots may be given back during exit
    return *s;
}

void list_page(SlotClass& c, SlotPage& page) {
    page.prev = nullptr;
    page.next = c.first;
    if (c.first) c.first->prev = &page;
    c.first = &page;
    page.listed = true;
}

void unlist_page(SlotClass& c, SlotPage& page) {
    (page.prev ? page.prev->next : c.first) = page.next;
    if (page.next) page.next->prev = page.prev;
    page.prev = page.next = nullptr;
    page.listed = false;
}

// Slots given back lately on this thread, per class, handed out again without the lock: an
// idle wait's slot is taken and given back once per request. Few, so that pages still empty.
struct SlotCache {
    static constexpr std::size_t KEPT = 4;
    struct Class {
        std::array<void*, KEPT> slots{};
        std::size_t count = 0;
    };
    std::array<Class, SLOT_CLASSES> classes{};
    ~SlotCache();
};
thread_local SlotCache slot_cache;

void* take_slot(std::size_t index);
void give_slot(void* p, std::size_t index) noexcept;

SlotCache::~SlotCache() {
    for (std::size_t index = 0; index < SLOT_CLASSES; ++index)
        while (classes[index].count > 0) give_slot(classes[index].slots[--classes[index].count], index);
}

void* take_slot(std::size_t index) {
    const std::size_t size = (index + 1) * SLOT_GRANULE;
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    SlotClass& c = s.classes[index];
    SlotPage* page = c.first;
    if (!page) {
        void* mapped =
            ::mmap(nullptr, PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        page = new (mapped) SlotPage();
        page->bumped = SLOTS_START;
        list_page(c, *page);
        ++c.empty;
    }
    void* slot = nullptr;
    if (page->free) {
        slot = page->free;
        page->free = *static_cast<void**>(slot);
    } else {
        slot = reinterpret_cast<unsigned char*>(page) + page->bumped;
        page->bumped += size;
    }
    if (page->used++ == 0) --c.empty;
    if (!page->free && page->bumped + size > PAGE_BYTES) unlist_page(c, *page);
    return slot;
}

void give_slot(void* p, std::size_t index) noexcept {
    auto* page = reinterpret_cast<SlotPage*>(reinterpret_cast<std::uintptr_t>(p) & ~(PAGE_BYTES - 1));
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    SlotClass& c = s.classes[index];
    *static_cast<void**>(p) = page->free;
    page->free = p;
    if (!page->listed) list_page(c, *page);
    if (--page->used > 0) return;
    if (c.empty < EMPTY_PAGES_KEPT) {
        ++c.empty;
        return;
    }
    unlist_page(c, *page);
    ::munmap(page, PAGE_BYTES);
}

}  // namespace

void* allocate_slot(std::size_t n) {
    if (n == 0 || n > LARGEST_SLOT) return ::operator new(n);
    const std::size_t index = (n - 1) / SLOT_GRANULE;
    auto& cached = slot_cache.classes[index];
    if (cached.count > 0) return cached.slots[--cached.count];
    return take_slot(index);
}

void deallocate_slot(void* p, std::size_t n) noexcept {
    if (n == 0 || n > LARGEST_SLOT) {
        ::operator delete(p);
        return;
    }
    const std::size_t index = (n - 1) / SLOT_GRANULE;
    auto& cached = slot_cache.classes[index];
    if (cached.count < SlotCache::KEPT) {
        cached.slots[cached.count++] = p;
        return;
    }
    give_slot(p, index);
}

void* allocate_page_or_heap(std::size_t n) {
    if (n != READ_BUFFER_BYTES) return ::operator new(n);
    if (cache.count > 0) return cache.pages[--cache.count];
    void* p = ::mmap(nullptr, READ_BUFFER_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? heap_buffer() : p;
}

void deallocate_page_or_heap(void* p, std::size_t n) noexcept {
    if (n != READ_BUFFER_BYTES) {
        ::operator delete(p);
    } else if (page_aligned(p)) {
        if (cache.count < PageCache::KEPT && !bypass_cache)
            cache.pages[cache.count++] = p;
        else
            ::munmap(p, READ_BUFFER_BYTES);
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
