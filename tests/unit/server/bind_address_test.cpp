/*
 * Checks the parsing of a listen address, numeric IP and port, and its display as text. Accepted
 * texts go through parse_bind_address and back through display_address, which shows the canonical
 * form; refused ones must all give the same error text.
 */
#include "server/bind_address.hpp"

#include <gtest/gtest.h>

namespace gatrix::server {
namespace {

TEST(BindAddress, NumericAddressesParseAndDisplayInTheirCanonicalForm) {
    struct Case {
        std::string_view text;
        std::string_view display;
    };
    // Display need not repeat the input: "[0:0:0:0:0:0:0:1]:9" comes back as "[::1]:9" and hex
    // digits turn to lower case. Both ends of the port range, 0 and 65535, are accepted.
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1:8080"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"[::1]:8080", "[::1]:8080"},
        {"[::]:1", "[::]:1"},
        {"[0:0:0:0:0:0:0:1]:9", "[::1]:9"},
        {"[2001:DB8::1]:443", "[2001:db8::1]:443"},
        {"[::ffff:10.0.0.1]:80", "[::ffff:10.0.0.1]:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_bind_address(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(display_address(*parsed), c.display);
    }
}

TEST(BindAddress, HostNamesAndMalformedTextsAreRefused) {
    const std::string_view cases[] = {
        "localhost:8080",     // host names are never resolved
        "example.com:80",     //
        "127.0.0.1",          // no port
        "127.0.0.1:",         //
        "127.0.0.1:65536",    // port out of range
        "127.0.0.1:-1",       //
        "127.0.0.1:80a",      //
        "127.1:80",           // shortened IPv4 form
        "127.0.0.01:80",      // leading zero
        "256.0.0.1:80",       //
        "::1:8080",           // IPv6 needs brackets
        "[::1]",              //
        "[::1]8080",          //
        "[127.0.0.1]:80",     // brackets hold IPv6 only
        "[fe80::1%eth0]:80",  // no scope ids
        " 127.0.0.1:80",      //
        "",                   //
    };
    for (const auto text : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse_bind_address(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), "invalid socket address syntax");
    }
}

TEST(BindAddress, EmbeddedNulIsRefused) {
    using namespace std::string_view_literals;
    EXPECT_FALSE(parse_bind_address("127.0.0.1\0x:80"sv).has_value());
}

}  // namespace
}  // namespace gatrix::server
