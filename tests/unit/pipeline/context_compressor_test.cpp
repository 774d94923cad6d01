#include "pipeline/context_compressor.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace gatrix::pipeline {
namespace {

using types::ChatMessage;
using types::ContentPart;
using types::MessageRole;

ContextCompressor compressor_with(std::uint64_t limit) {
    config::TextCompressionConfig settings;
    settings.max_files_in_listing = limit;
    return ContextCompressor(settings);
}

std::string numbered_lines(int count, std::string_view ending = "\n") {
    std::string text;
    for (int i = 1; i <= count; ++i) text += fmt::format("line {}{}", i, ending);
    return text;
}

TEST(ContextCompressor, KeepsShortTextsAndCutsLongOnesUnderANote) {
    struct Case {
        std::string_view name;
        std::uint64_t limit;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"exactly at the limit", 20, numbered_lines(20), numbered_lines(20)},
        {"one over the limit", 20, numbered_lines(21),
         "[Output truncated: 21 lines -> showing first 20]\n" + numbered_lines(20)},
        {"CRLF endings dropped from kept lines", 1, "a\r\nb",
         "[Output truncated: 2 lines -> showing first 1]\na\n"},
        {"CRLF text under the limit untouched", 5, "a\r\nb\r\n", "a\r\nb\r\n"},
        {"limit 0 leaves the note alone", 0, "x", "[Output truncated: 1 lines -> showing first 0]\n"},
        {"limit 0 with the empty text", 0, "", ""},
        {"final line feed starts no line", 2, "a\nb\n", "a\nb\n"},
        {"final line feed, one over", 1, "a\nb\n", "[Output truncated: 2 lines -> showing first 1]\na\n"},
        {"empty lines count", 2, "\n\n\n", "[Output truncated: 3 lines -> showing first 2]\n\n\n"},
        {"lone carriage returns stay inside lines", 1, "a\rb\nc\r",
         "[Output truncated: 2 lines -> showing first 1]\na\rb\n"},
        {"only a carriage return directly before the line feed goes", 2, "a\r\r\nb\r\nc",
         "[Output truncated: 3 lines -> showing first 2]\na\r\nb\n"},
        {"mixed endings", 3, numbered_lines(2, "\r\n") + numbered_lines(3),
         "[Output truncated: 5 lines -> showing first 3]\nline 1\nline 2\nline 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compressor_with(c.limit).compress(c.text), c.expected);
    }
}

ChatMessage message(MessageRole role, std::string text) {
    return types::make_message(role, std::move(text));
}
ChatMessage message(MessageRole role, std::vector<types::ContentPart> parts) {
    return types::make_message(role, std::move(parts));
}

TEST(ContextCompressor, ShortensOnlyUserMessagesAndKeepsTheirImages) {
    const auto compressor = compressor_with(1);
    const types::ImageUrl image{"data:image/png;base64,AAAA", "high"};
    const std::vector<types::ToolCall> calls{{"call_1", "function", types::ToolCallFunction{"ls", "{}"}}};

    ChatMessage named_user = message(MessageRole::User, "a\nb");
    named_user.name = "dev";
    named_user.tool_call_id = "t1";
    named_user.tool_calls = calls;
    ChatMessage assistant = message(MessageRole::Assistant, "x\ny\nz");
    assistant.tool_calls = calls;
    const std::vector<ChatMessage> input = {
        message(MessageRole::System, "s1\ns2"),
        named_user,
        message(MessageRole::User, std::vector{ContentPart::make_text("p\nq"), ContentPart::make_text("r")}),
        message(MessageRole::User, std::vector{ContentPart::make_text("c\nd"), ContentPart::make_image(image),
                                               ContentPart::make_text("e")}),
        message(MessageRole::User, std::vector{ContentPart::make_image(image)}),
        assistant,
        message(MessageRole::Tool, numbered_lines(1000)),
    };

    std::vector<std::size_t> changed;
    const auto got = compressor.compress_context(input, &changed);

    ChatMessage expected_named =
        message(MessageRole::User, "[Output truncated: 2 lines -> showing first 1]\na\n");
    expected_named.name = "dev";
    expected_named.tool_call_id = "t1";
    expected_named.tool_calls = calls;
    const std::vector<ChatMessage> expected = {
        input[0],
        expected_named,
        // Parts without an image become the plain text of the joined parts.
        message(MessageRole::User, "[Output truncated: 3 lines -> showing first 1]\np\n"),
        // Parts with an image stay parts: each text shortened on its own, the image in place.
        message(MessageRole::User,
                std::vector{ContentPart::make_text("[Output truncated: 2 lines -> showing first 1]\nc\n"),
                            ContentPart::make_image(image), ContentPart::make_text("e")}),
        message(MessageRole::User, std::vector{ContentPart::make_image(image)}),
        input[5],
        input[6],
    };
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i], expected[i]);
    }
    // Only the messages whose text got shorter are reported: the image-only one is the same.
    EXPECT_EQ(changed, (std::vector<std::size_t>{1, 2, 3}));
}

TEST(ContextCompressor, KeepsPartsThatAreNotTextAndMessagesWithoutContent) {
    const auto compressor = compressor_with(1);
    const ContentPart audio =
        ContentPart::make_other(R"({"type":"input_audio","input_audio":{"data":"AA"}})");
    const std::vector<ChatMessage> input = {
        message(MessageRole::User, std::vector{ContentPart::make_text("a\nb"), audio}),
        types::make_message(MessageRole::User, types::MessageContent::none()),
        message(MessageRole::User, std::vector{ContentPart::make_text("short")}),
    };
    std::vector<std::size_t> changed;
    const auto got = compressor.compress_context(input, &changed);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(
        got[0],
        message(MessageRole::User,
                std::vector{ContentPart::make_text("[Output truncated: 2 lines -> showing first 1]\na\n"),
                            audio}));
    EXPECT_TRUE(got[1].content.is_none());
    EXPECT_EQ(changed, (std::vector<std::size_t>{0}));
}

}  // namespace
}  // namespace gatrix::pipeline
