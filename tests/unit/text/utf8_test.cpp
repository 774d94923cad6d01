// Strict UTF-8 decoding, as the log line escaping relies on it.

#include <gtest/gtest.h>

#include <string>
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

// Runs of ASCII are skipped several bytes at a time: a sequence is judged the same wherever it
// stands in the text, at the start or end of such a run or inside it, whole or cut at the end.
TEST(Utf8, ASequenceCountsWhereverItStandsInASCII) {
    const std::string_view sequences[] = {"\xc3\xa9", "\xf0\x9f\x98\x80", "\x80",
                                          "\xc0\xaf", "\xed\xa0\x80",     "\xe2\x82"};
    for (std::string_view sequence : sequences) {
        char32_t cp = 0;
        const bool valid = utf8_sequence(sequence, 0, cp) == sequence.size();
        for (std::size_t before = 0; before <= 17; ++before) {
            for (std::size_t after = 0; after <= 17; ++after) {
                SCOPED_TRACE(testing::Message() << testing::PrintToString(sequence) << " after " << before
                                                << " bytes, before " << after);
                const std::string text =
                    std::string(before, 'a') + std::string(sequence) + std::string(after, 'b');
                EXPECT_EQ(is_valid_utf8(text), valid);
            }
        }
    }
}

}  // namespace
}  // namespace gatrix::text
