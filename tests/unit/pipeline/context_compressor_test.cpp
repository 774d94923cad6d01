#include "pipeline/context_compressor.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pipeline/listing.hpp"
#include "testkit/messages.hpp"

namespace gatrix::pipeline {
namespace {

using testkit::message;
using types::ChatMessage;
using types::ContentPart;
using types::MessageRole;
using types::TextEdit;

ContextCompressor compressor_with(std::uint64_t listing = 20, std::uint64_t max_lines = 1000,
                                  bool tool_results = false) {
    config::TextCompressionConfig settings;
    settings.max_files_in_listing = listing;
    settings.max_text_lines = max_lines;
    settings.tool_results = tool_results;
    return ContextCompressor(settings);
}

// "<prefix> 1\n" ... "<prefix> count\n"
std::string numbered(int from, int to, std::string_view prefix = "line", std::string_view ending = "\n") {
    std::string text;
    for (int i = from; i <= to; ++i) text += fmt::format("{} {}{}", prefix, i, ending);
    return text;
}

std::string repeated(std::string_view line, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += line;
    return text;
}

std::string paths(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += fmt::format("src/module_{}/file_{}.py\n", i, i);
    return text;
}

TEST(ContextCompressor, ShortensOneTextByItsSteps) {
    const std::string warning = "WARNING: deprecated call in module foo.bar (see docs)\n";
    struct Case {
        std::string_view name;
        std::string text;
        std::string expected;
        std::uint64_t max_lines = 1000;
    };
    const Case cases[] = {
        {"a short text is the client's", "fix this\nplease\n", "fix this\nplease\n"},
        {"three identical lines stay", "a\n" + repeated(warning, 3) + "b\n",
         "a\n" + repeated(warning, 3) + "b\n"},
        {"a longer run keeps its first line and a note", "a\n" + repeated(warning, 7) + "b\n",
         "a\n" + warning + "[Gatrix: 6 more copies of the line above left out]\nb\n"},
        // The note would be longer than the empty lines it replaced.
        {"runs of short lines stay", "a\n\n\n\n\n\nb\n", "a\n\n\n\n\n\nb\n"},
        {"a listing keeps its first entries", "$ find .\n" + paths(1, 30) + "done\n",
         "$ find .\n" + paths(1, 20) + "[Gatrix: 10 more entries of this listing left out]\ndone\n"},
        {"a listing of the limit stays", paths(1, 20), paths(1, 20)},
        {"a long text keeps its beginning and its end", numbered(1, 3000) + "Why does line 1 fail?\n",
         numbered(1, 500) + "[Gatrix: 2001 lines left out of the middle of this text]\n" +
             numbered(2502, 3000) + "Why does line 1 fail?\n"},
        {"the cut counts the notes of the steps before", repeated(warning, 10) + numbered(1, 10),
         warning + "[Gatrix: 18 lines left out of the middle of this text]\n" + numbered(10, 10), 2},
        {"line endings of kept lines are kept", "a\r\n" + repeated("same line, again and again\r\n", 5) + "b",
         "a\r\nsame line, again and again\r\n[Gatrix: 4 more copies of the line above left out]\nb"},
        {"a note in place of the last line ends as it did",
         "a\n" + repeated("same line, again and again\n", 4) + "same line, again and again",
         "a\nsame line, again and again\n[Gatrix: 4 more copies of the line above left out]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compressor_with(20, c.max_lines).compress(c.text), c.expected);
    }
}

TEST(ContextCompressor, RecognisesListingLines) {
    for (std::string_view line :
         {"src/main.cpp", "./a/b/", "tests/unit/x_test.cpp\r",
          "-rw-r--r-- 1 user staff 1234 Jan  1 12:00 main.cpp",
          "drwxr-xr-x@ 5 user staff  160 Feb 10 09:01 src", "total 48", "\u251c\u2500\u2500 include",
          "\u2502   \u2514\u2500\u2500 util.hpp", "|-- docs"}) {
        EXPECT_TRUE(is_listing_line(line)) << line;
    }
    for (std::string_view line :
         {"", "hello world", "    return x;", "foo(bar)", "1.25", "/", "x = a/b", "README.md",
          "Traceback (most recent call last):", "main.cpp:12: error: boom"}) {
        EXPECT_FALSE(is_listing_line(line)) << line;
    }
}

TEST(ContextCompressor, ReferencesBlocksThatAnEarlierMessageHolds) {
    const std::string file = numbered(1, 40, "def function");
    std::vector<ChatMessage> messages = {
        message(MessageRole::System, "You are an agent."),
        message(MessageRole::User, "Here is the file:\n" + file),
        message(MessageRole::Assistant, "I will look at it."),
        message(MessageRole::User, "The file again:\n" + file + "What does function 40 do?"),
    };
    const auto edits = compressor_with().compress_context(messages);
    const std::string expected =
        "The file again:\n[Gatrix: 40 lines left out, the same as lines 2-41 of message 2 (user) above]\n"
        "What does function 40 do?";
    EXPECT_EQ(edits, (std::vector<TextEdit>{{3, 0, expected}}));
    EXPECT_EQ(*messages[3].content.text(), expected);
    EXPECT_EQ(*messages[1].content.text(), "Here is the file:\n" + file);  // the first time stays
}

TEST(ContextCompressor, NotesNameEarlierMessagesByTheProtocolsNumbers) {
    const std::string file = numbered(1, 25, "def function");
    const auto note = [](std::string_view where) {
        return fmt::format("[Gatrix: 25 lines left out, the same as lines 1-25 of {} above]\nAnd now?",
                           where);
    };
    struct Case {
        std::string_view name;
        std::size_t holder;  // the message that holds the file first
        std::vector<std::size_t> numbers;
        std::string where;
    };
    const Case cases[] = {
        {"positions when no numbers are given", 1, {}, "message 2 (tool)"},
        {"the protocol's number of a split-out tool result", 1, {0, 1, 2}, "message 1 (tool)"},
        {"the request's own system text", 0, {0, 1, 2}, "the system text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ChatMessage> messages = {message(MessageRole::System, "Be brief."),
                                             message(MessageRole::Tool, "ok"),
                                             message(MessageRole::User, "")};
        *messages[c.holder].content.text() = file;
        *messages[2].content.text() = file + "And now?";
        const auto edits = compressor_with().compress_context(messages, c.numbers);
        EXPECT_EQ(edits, (std::vector<TextEdit>{{2, 0, note(c.where)}}));
    }
}

TEST(ContextCompressor, ShortensOnlyUserTextsAndToolResultsWhenAsked) {
    const std::string long_text = repeated("the same line of output, again\n", 6);
    const std::string shortened =
        "the same line of output, again\n[Gatrix: 5 more copies of the line above left out]\n";
    const auto conversation = [&] {
        ChatMessage calls = message(MessageRole::Assistant, long_text);
        calls.tool_calls =
            std::vector<types::ToolCall>{{"c1", "function", types::ToolCallFunction{"run", "{}"}}};
        ChatMessage result = message(MessageRole::Tool, long_text);
        result.tool_call_id = "c1";
        return std::vector<ChatMessage>{
            message(MessageRole::System, long_text),
            message(MessageRole::Developer, long_text),
            calls,
            result,
            message(MessageRole::Function, long_text),
            message(MessageRole::User,
                    std::vector{ContentPart::make_text(long_text),
                                ContentPart::make_image({"data:image/png;base64,AA", "low"}),
                                ContentPart::make_text("short")}),
        };
    };
    {
        auto messages = conversation();
        const auto original = messages;
        const auto edits = compressor_with().compress_context(messages);
        EXPECT_EQ(edits, (std::vector<TextEdit>{{5, 0, shortened}}));
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(messages[i], original[i]) << i;
        const auto* parts = messages[5].content.parts();
        ASSERT_NE(parts, nullptr);
        ASSERT_EQ(parts->size(), 3u);
        EXPECT_EQ((*parts)[0].text, shortened);
        EXPECT_EQ((*parts)[1], original[5].content.parts()->at(1));
    }
    {
        auto messages = conversation();
        const auto edits = compressor_with(20, 1000, true).compress_context(messages);
        EXPECT_EQ(edits, (std::vector<TextEdit>{{3, 0, shortened}, {4, 0, shortened}, {5, 0, shortened}}));
        EXPECT_EQ(messages[3].tool_call_id, "c1");
    }
}

TEST(ContextCompressor, AMessageIsShortenedTheSameWhateverFollows) {
    const std::string log =
        numbered(1, 30, "test_case") + repeated("retrying the connection to the server\n", 9);
    std::vector<ChatMessage> turn = {
        message(MessageRole::User, "Run the tests:\n" + log),
        message(MessageRole::Assistant, "Ran them."),
        message(MessageRole::User, "Again:\n" + log),
    };
    auto first = turn;
    const auto first_edits = compressor_with(20, 25).compress_context(first);
    ASSERT_EQ(first_edits.size(), 2u);

    auto later = turn;
    later.push_back(message(MessageRole::Assistant, "Ran them again.\n" + log));
    later.push_back(message(MessageRole::User, "And once more:\n" + log + log));
    const auto later_edits = compressor_with(20, 25).compress_context(later);
    ASSERT_GE(later_edits.size(), 3u);
    EXPECT_EQ(std::vector(later_edits.begin(), later_edits.begin() + 2), first_edits);
    for (std::size_t i = 0; i < turn.size(); ++i) EXPECT_EQ(later[i], first[i]) << i;
}

}  // namespace
}  // namespace gatrix::pipeline
