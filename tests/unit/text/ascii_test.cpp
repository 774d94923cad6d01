// The ASCII helpers shared by the log filter, the HTTP transport and the request checks.

#include <gtest/gtest.h>

#include <string_view>

#include "text/ascii.hpp"

namespace gatrix::text {
namespace {

TEST(Ascii, IequalsFoldsOnlyAsciiLetters) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Length", "content-length", true},
        {"INFO", "info", true},
        {"", "", true},
        {"info", "infos", false},
        {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are not letters
        {"@", "`", false},
        {"\xc3\x84", "\xc3\xa4", false},  // non-ASCII letters are compared as bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(iequals(c.a, c.b), c.equal);
        EXPECT_EQ(iequals(c.b, c.a), c.equal);
    }
}

TEST(Ascii, TrimRemovesSpacesTabsAndLineEndsAtBothEnds) {
    EXPECT_EQ(trim(" \t application/json ;\r\n"), "application/json ;");
    EXPECT_EQ(trim("a b"), "a b");
    EXPECT_EQ(trim(" \t\r\n"), "");
    EXPECT_EQ(trim("\vx\f"), "\vx\f");  // other control characters are content
}

TEST(Ascii, TokensAreNonEmptyRunsOfTokenCharacters) {
    for (std::string_view good : {"application", "json", "x-custom.v1+json", "!#$%&'*+-.^_`|~09azAZ"})
        EXPECT_TRUE(is_token(good)) << good;
    for (std::string_view bad : {"", "a b", "a/b", "a;b", "a\"b", "a:b", "(x)", "caf\xc3\xa9", "a\tb"})
        EXPECT_FALSE(is_token(bad)) << bad;
}

}  // namespace
}  // namespace gatrix::text
