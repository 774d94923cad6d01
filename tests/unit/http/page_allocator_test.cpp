// The allocators of connection records and read buffers: what they hand out, how they take it
// back, and that pages emptied go back to the system.

#include "http/page_allocator.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace gatrix::http::detail {
namespace {

std::uintptr_t address(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

std::uintptr_t page_of(const void* p) {
    return address(p) & ~std::uintptr_t{PAGE_BYTES - 1};
}

// Whether the page at `page` is mapped in this process.
bool mapped(std::uintptr_t page) {
    unsigned char resident = 0;
    return ::mincore(reinterpret_cast<void*>(page), PAGE_BYTES, &resident) == 0;
}

struct Record {
    void* p;
    std::size_t size;
    unsigned char fill;
};

// Fills each record with its own byte, then checks none was overwritten by another.
void fill(const std::vector<Record>& records) {
    for (const auto& r : records) std::memset(r.p, r.fill, r.size);
}
void expect_intact(const std::vector<Record>& records) {
    for (const auto& r : records) {
        const auto* bytes = static_cast<const unsigned char*>(r.p);
        ASSERT_TRUE(std::all_of(bytes, bytes + r.size, [&](unsigned char b) { return b == r.fill; }))
            << "a record of " << r.size << " bytes was overwritten";
    }
}

// Every size, served by a slot or by the heap, gets room of its own, aligned for any type; slots
// of one size share pages.
TEST(SlotAllocator, EverySizeGetsAlignedRoomOfItsOwn) {
    const std::size_t sizes[] = {0, 1, 31, 32, 33, 64, 100, 480, 512, 513, 4096, 100000};
    constexpr int EACH = 300;  // more than one page holds for every slot size
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::vector<Record> records;
        std::set<std::uintptr_t> pages;
        for (int i = 0; i < EACH; ++i) {
            void* p = allocate_slot(size);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(address(p) % alignof(std::max_align_t), 0u);
            records.push_back({p, size, static_cast<unsigned char>(i)});
            pages.insert(page_of(p));
        }
        fill(records);
        expect_intact(records);
        if (size > 0 && size <= 512) {
            const std::size_t slot = (size + 31) / 32 * 32;
            // Densely packed: each page a small header and as many slots as fit.
            const std::size_t per_page = (PAGE_BYTES - 64) / slot;
            EXPECT_LE(pages.size(), (EACH + per_page - 1) / per_page + 2);
        }
        for (const auto& r : records) deallocate_slot(r.p, r.size);
    }
}

TEST(SlotAllocator, ASlotGivenBackIsHandedOutAgain) {
    for (std::size_t size : {24u, 200u, 512u}) {
        SCOPED_TRACE(size);
        void* first = allocate_slot(size);
        deallocate_slot(first, size);
        void* again = allocate_slot(size);
        EXPECT_EQ(again, first);
        deallocate_slot(again, size);
    }
}

// Records taken on one thread and given back on another (a connection made by the listener's
// thread and ended on its loop's), many at once, in any order: none overlaps another, and the
// pages left empty go back to the system, but for the few each size keeps.
TEST(SlotAllocator, ManyRecordsOnSeveralThreadsAndEmptiedPagesReturn) {
    constexpr int PER_THREAD = 20000;
    constexpr int THREADS = 4;
    std::vector<std::vector<Record>> made(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&made, t] {
            std::mt19937 random(t);
            for (int i = 0; i < PER_THREAD; ++i) {
                const std::size_t size = 1 + random() % 600;
                made[t].push_back({allocate_slot(size), size, static_cast<unsigned char>(i)});
            }
            fill(made[t]);
        });
    for (auto& thread : threads) thread.join();
    threads.clear();
    std::set<std::uintptr_t> pages_of_448;  // one size class, to see its pages go
    for (const auto& records : made) {
        expect_intact(records);
        for (const auto& r : records)
            if (r.size > 416 && r.size <= 448) pages_of_448.insert(page_of(r.p));
    }
    ASSERT_GT(pages_of_448.size(), 20u);
    // Each thread gives back another's records, in a shuffled order.
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&made, t] {
            auto& records = made[(t + 1) % THREADS];
            std::shuffle(records.begin(), records.end(), std::mt19937(t));
            for (const auto& r : records) deallocate_slot(r.p, r.size);
        });
    for (auto& thread : threads) thread.join();
    // Kept: four empty pages per size, and the pages of the slots the threads keep at hand.
    const auto still_mapped = std::count_if(pages_of_448.begin(), pages_of_448.end(), mapped);
    EXPECT_LE(still_mapped, 4 + 4 * THREADS);
}

TEST(PageAllocator, ReadBuffersArePagesOfTheirOwnAndOtherSizesComeFromTheHeap) {
    std::vector<Record> records;
    for (int i = 0; i < 20; ++i) {
        void* p = allocate_page_or_heap(READ_BUFFER_BYTES);
        EXPECT_EQ(address(p) % PAGE_BYTES, 0u);
        records.push_back({p, READ_BUFFER_BYTES, static_cast<unsigned char>(i)});
    }
    for (std::size_t size :
         {std::size_t{1}, std::size_t{512}, READ_BUFFER_BYTES - 1, READ_BUFFER_BYTES + 1}) {
        records.push_back({allocate_page_or_heap(size), size, static_cast<unsigned char>(size)});
        EXPECT_EQ(address(records.back().p) % alignof(std::max_align_t), 0u);
    }
    fill(records);
    expect_intact(records);
    // Twenty taken have emptied the thread's cache: a buffer given back is the next one handed
    // out, still mapped.
    void* kept = records.front().p;
    deallocate_page_or_heap(kept, READ_BUFFER_BYTES);
    EXPECT_TRUE(mapped(address(kept)));
    void* again = allocate_page_or_heap(READ_BUFFER_BYTES);
    EXPECT_EQ(again, kept);
    records.front().p = again;
    for (const auto& r : records) deallocate_page_or_heap(r.p, r.size);
}

TEST(PageAllocator, AnIdleConnectionsBufferGoesStraightBackToTheSystem) {
    ReadBuffer buffer;
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    auto room = buffer.prepare(READ_BUFFER_BYTES);
    std::memcpy(room.data(), request.data(), request.size());
    buffer.commit(request.size());
    const auto page = page_of(buffer.data().data());
    EXPECT_EQ(address(buffer.data().data()), page);
    release_to_system(buffer);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_FALSE(mapped(page));
}

}  // namespace
}  // namespace gatrix::http::detail
