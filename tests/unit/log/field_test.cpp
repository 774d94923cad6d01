#include <gtest/gtest.h>

#include "log/log.hpp"

namespace gatrix::log {
namespace {

TEST(Field, EscapesWhatCouldForgeALineOrDriveTheTerminal) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"gpt-4o", "gpt-4o"},
        {"", ""},
        {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},  // valid UTF-8 stays
        {"m\n2025-01-01T00:00:00Z ERROR gatrix: forged", "m\\n2025-01-01T00:00:00Z ERROR gatrix: forged"},
        {"a\r\tb", "a\\r\\tb"},
        {"\x1b[31mred\x1b[0m", "\\u001b[31mred\\u001b[0m"},
        {std::string_view("nul\0x", 5), "nul\\u0000x"},
        {"del\x7f", "del\\u007f"},
        {"csi\xc2\x9b", "csi\\u009b"},  // C1 control, 8-bit CSI
        {"back\\n", "back\\\\n"},       // a literal backslash cannot pass for an escape
        {"bad\xff\xc3", "bad\\xff\\xc3"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(std::string(in));
        EXPECT_EQ(fmt::format("{}", field(in)), out);
    }
}

TEST(Field, CutsLongValuesAtAWholeCharacterWithAMarker) {
    const std::string exact(FIELD_LIMIT, 'a');
    EXPECT_EQ(fmt::format("{}", field(exact)), exact);

    const std::string huge(1'900'000, 'm');
    EXPECT_EQ(fmt::format("model={}", field(huge)),
              "model=" + std::string(FIELD_LIMIT, 'm') + "...[cut: 1900000 bytes in all]");

    // 255 bytes of 'a' then a two-byte character: the character does not fit and is not split.
    const std::string accented = std::string(FIELD_LIMIT - 1, 'a') + "\xc3\xa9";
    EXPECT_EQ(fmt::format("{}", field(accented)),
              std::string(FIELD_LIMIT - 1, 'a') + "...[cut: 257 bytes in all]");
    // Nor is an escape split.
    const std::string newlines = std::string(FIELD_LIMIT - 1, 'a') + "\n";
    EXPECT_EQ(fmt::format("{}", field(newlines)),
              std::string(FIELD_LIMIT - 1, 'a') + "...[cut: 256 bytes in all]");
}

}  // namespace
}  // namespace gatrix::log
