// Strict UTF-8 decoding, as the log line escaping relies on it.

#include <gtest/gtest.h>

#include <string_view>

#include "text/utf8.hpp"

namespace gatrix::text {
namespace {

TEST(Utf8, SequencesDecodeOrAreRefused) {
    struct Case {
        std::string_view bytes;
        std::size_t length;  // 0: refused
        char32_t code_point;
    };
    const Case cases[] = {
        {"A", 1, U'A'},
        {"\xc3\xa9", 2, U'\u00e9'},
        {"\xe2\x82\xac", 3, U'\u20ac'},
        {"\xf0\x9f\x98\x80", 4, U'\U0001F600'},
        {"\xf4\x8f\xbf\xbf", 4, U'\U0010FFFF'},
        {"\x80", 0, 0},              // stray continuation byte
        {"\xc3", 0, 0},              // truncated
        {"\xe2\x82", 0, 0},          // truncated
        {"\xc3\x41", 0, 0},          // not followed by a continuation byte
        {"\xc0\xaf", 0, 0},          // overlong '/'
        {"\xe0\x80\xaf", 0, 0},      // overlong '/'
        {"\xed\xa0\x80", 0, 0},      // surrogate
        {"\xf4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
        {"\xf8\x88\x80\x80\x80", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        char32_t cp = 0;
        EXPECT_EQ(utf8_sequence(c.bytes, 0, cp), c.length);
        if (c.length > 0) {
            EXPECT_EQ(cp, c.code_point);
        }
        EXPECT_EQ(is_valid_utf8(c.bytes), c.length == c.bytes.size());
    }
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xe2\x82\xac"));
    EXPECT_FALSE(is_valid_utf8("caf\xc3\xa9 \xe2\x82"));
}

}  // namespace
}  // namespace gatrix::text
