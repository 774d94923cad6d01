/*
 * Pins the byte lengths of two prompt constants and the line layout of the longer one, so edits
 * that change either fail here.
 */
#include "intent/prompts.hpp"

#include <gtest/gtest.h>

#include <ranges>
#include <string>
#include <vector>

namespace gatrix::intent {
namespace {

TEST(Prompts, HaveTheirExactLengthsAndLineLayout) {
    EXPECT_EQ(JSON_ONLY_SYSTEM_PROMPT.size(), 76u);
    EXPECT_EQ(CLASSIFICATION_PROMPT.size(), 872u);

    std::vector<std::string> lines;
    for (auto line : CLASSIFICATION_PROMPT | std::views::split('\n'))
        lines.emplace_back(line.begin(), line.end());
    ASSERT_EQ(lines.size(), 16u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(lines[i].empty(), i + 1 == 3 || i + 1 == 12 || i + 1 == 15);
    }
}

}  // namespace
}  // namespace gatrix::intent
