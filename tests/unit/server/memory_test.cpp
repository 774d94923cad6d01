#include "server/memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

namespace gatrix::server {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;  // the sanitizers bring allocators of their own
#else
constexpr bool SANITIZED = false;
#endif

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The shape of a burst: many small blocks, freed at the end, which the allocator keeps mapped.
TEST(Memory, FreedMemoryOfABurstGoesBackToTheSystem) {
    if (SANITIZED) GTEST_SKIP() << "sanitizer allocator";
    constexpr std::size_t BLOCKS = 200'000, BLOCK = 1000;  // about 200 MB
    const std::size_t before = resident_bytes();
    {
        std::vector<std::unique_ptr<char[]>> blocks;
        blocks.reserve(BLOCKS);
        for (std::size_t i = 0; i < BLOCKS; ++i) {
            blocks.push_back(std::make_unique<char[]>(BLOCK));
            blocks.back()[0] = 1;
        }
        // One survivor at the top of the heap keeps the allocator from shrinking by itself.
        auto survivor = std::make_unique<char[]>(BLOCK);
        blocks.clear();
        const std::size_t held = resident_bytes();
        ASSERT_GT(held, before + 100'000'000) << "the blocks were not kept mapped";
        EXPECT_TRUE(trim_if_slack(16 * 1024 * 1024));
        EXPECT_LT(resident_bytes(), held - 100'000'000);
    }
    EXPECT_FALSE(trim_if_slack(1024ull * 1024 * 1024 * 64));  // nothing like that much is free
}

}  // namespace
}  // namespace gatrix::server
