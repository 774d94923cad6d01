#include "intent/excerpt.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "intent/prompts.hpp"

namespace gatrix::intent {
namespace {

// Whether every multi-byte sequence in `s` is whole (the input of these tests is valid UTF-8).
bool whole_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t len = c < 0x80             ? 1
                                : (c & 0xE0) == 0xC0 ? 2
                                : (c & 0xF0) == 0xE0 ? 3
                                : (c & 0xF8) == 0xF0 ? 4
                                                     : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

TEST(Excerpt, BudgetIsThreeBytesPerTokenLessTheFixedTexts) {
    const std::size_t fixed =
        JSON_ONLY_SYSTEM_PROMPT.size() + CLASSIFICATION_PROMPT.size() + USER_REQUEST_SEPARATOR.size();
    EXPECT_EQ(user_text_budget(8192), 8192 * 3 - fixed);
    EXPECT_EQ(user_text_budget(100), 0u);  // the fixed texts alone are larger
    EXPECT_EQ(user_text_budget(0), 0u);
    EXPECT_GT(user_text_budget(UINT64_MAX), 0u);  // no overflow
}

TEST(Excerpt, KeepsBeginningAndEndAroundTheMarker) {
    EXPECT_EQ(keep_ends("short", 5), "short");
    EXPECT_EQ(keep_ends("", 0), "");

    const std::string text = "BEGIN" + std::string(100'000, '.') + "END";
    const std::string cut = keep_ends(text, 1000);
    EXPECT_EQ(cut.size(), 1000u);
    EXPECT_TRUE(cut.starts_with("BEGIN...")) << cut;
    EXPECT_TRUE(cut.ends_with("...END")) << cut;
    EXPECT_NE(cut.find(OMITTED_MARKER), std::string::npos);

    // Not even room for the marker.
    EXPECT_EQ(keep_ends(text, 3), OMITTED_MARKER.substr(0, 3));
}

TEST(Excerpt, NeverSplitsACharacter) {
    // Two-, three- and four-byte characters, so every cut position falls inside one sooner or later.
    std::string text;
    for (int i = 0; i < 500; ++i) text += "\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80";
    for (std::size_t max = OMITTED_MARKER.size(); max < OMITTED_MARKER.size() + 24; ++max) {
        SCOPED_TRACE(max);
        const std::string cut = keep_ends(text, max);
        EXPECT_LE(cut.size(), max);
        EXPECT_TRUE(whole_utf8(cut));
    }
}

}  // namespace
}  // namespace gatrix::intent
