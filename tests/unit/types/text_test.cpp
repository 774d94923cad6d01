// Text operations of the chat records, the intent and route vocabulary, and case mapping.

#include <gtest/gtest.h>

#include "types/chat.hpp"
#include "types/intent.hpp"
#include "types/unicode.hpp"

namespace gatrix::types {
namespace {

MessageContent mixed_parts() {
    return MessageContent(std::vector<ContentPart>{ContentPart::make_text("ab"),
                                                   ContentPart::make_image(ImageUrl{"http://x/y.png", {}}),
                                                   ContentPart::make_text("cd")});
}

TEST(ChatMessages, LastUserMessageIsTheLatestOfThatRole) {
    const auto of = [](MessageRole role, std::string text) { return make_message(role, std::move(text)); };
    struct Case {
        std::string_view name;
        std::vector<ChatMessage> messages;
        std::ptrdiff_t index;  // -1: none
    };
    const Case cases[] = {
        {"no messages", {}, -1},
        {"no user message", {of(MessageRole::System, "s"), of(MessageRole::Assistant, "a")}, -1},
        {"the only one", {of(MessageRole::System, "s"), of(MessageRole::User, "u")}, 1},
        {"answered since",
         {of(MessageRole::User, "first"), of(MessageRole::User, "second"), of(MessageRole::Assistant, "a"),
          of(MessageRole::Tool, "t")},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChatMessage* got = last_user_message(c.messages);
        EXPECT_EQ(got == nullptr ? -1 : got - c.messages.data(), c.index);
    }
}

TEST(MessageContent, TextContentJoinsTextPartsWithLineFeed) {
    struct Case {
        std::string_view name;
        MessageContent content;
        std::string expected;
    };
    const Case cases[] = {
        {"plain text", MessageContent(std::string("hello\nworld")), "hello\nworld"},
        {"text, image, text", mixed_parts(), "ab\ncd"},
        {"no parts", MessageContent(std::vector<ContentPart>{}), ""},
        {"only an image",
         MessageContent(std::vector<ContentPart>{ContentPart::make_image(ImageUrl{"u", "low"})}), ""},
        {"empty text parts keep their separators",
         MessageContent(std::vector<ContentPart>{ContentPart::make_text(""), ContentPart::make_text("")}),
         "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.content.text_content(), c.expected);
    }
}

TEST(MessageContent, ContainsIsAByteSubstringOfTheTextContent) {
    struct Case {
        std::string_view needle;
        bool parts_expected;  // in the parts "ab", image, "cd"
        bool text_expected;   // in the plain text "Hello, wörld"
    };
    const Case cases[] = {
        {"b\nc", true, false},  // spans the line feed between two parts
        {"bc", false, false},   // spans two parts without it
        {"AB", false, false},   // case-sensitive
        {"", true, true},       // the empty needle is everywhere
        {"cd", true, false},     {"wörld", false, true},
        {"WÖRLD", false, false}, {"Hello, wörld!", false, false},
    };
    const MessageContent parts = mixed_parts();
    const MessageContent text(std::string("Hello, wörld"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.needle);
        EXPECT_EQ(parts.contains(c.needle), c.parts_expected);
        EXPECT_EQ(text.contains(c.needle), c.text_expected);
    }
    EXPECT_TRUE(MessageContent(std::string()).contains(""));
    EXPECT_TRUE(MessageContent(std::vector<ContentPart>{}).contains(""));
}

TEST(MessageContent, EmptyMeansNoTextOrNoParts) {
    EXPECT_TRUE(MessageContent(std::string()).empty());
    EXPECT_TRUE(MessageContent(std::vector<ContentPart>{}).empty());
    EXPECT_FALSE(MessageContent(std::string(" ")).empty());
    EXPECT_FALSE(MessageContent(std::vector<ContentPart>{ContentPart::make_text("")}).empty());
}

TEST(Names, RolesIntentsAndRoutes) {
    EXPECT_EQ(role_name(MessageRole::System), "system");
    EXPECT_EQ(role_name(MessageRole::User), "user");
    EXPECT_EQ(role_name(MessageRole::Assistant), "assistant");
    EXPECT_EQ(role_name(MessageRole::Tool), "tool");
    EXPECT_EQ(route_name(Route::LocalOnly), "local_only");
    EXPECT_EQ(route_name(Route::LocalThenRemote), "local_then_remote");
    EXPECT_EQ(route_name(Route::RemoteOnly), "remote_only");
    EXPECT_EQ(route_name(Route::Cached), "cached");
    EXPECT_EQ(intent_name(Intent::SimpleCode), "SIMPLE_CODE");
    EXPECT_EQ(intent_name(Intent::Unknown), "UNKNOWN");
}

TEST(Intent, EveryNameParsesBackToItsIntent) {
    for (auto intent : {Intent::Shell, Intent::SimpleCode, Intent::Debug, Intent::Architecture,
                        Intent::Exploration, Intent::Review, Intent::Meta, Intent::Vision}) {
        SCOPED_TRACE(intent_name(intent));
        EXPECT_EQ(intent_from_str(intent_name(intent)), intent);
    }
}

TEST(Intent, FromStrUpperCasesThenMatchesExactly) {
    struct Case {
        std::string_view text;
        Intent expected;
    };
    const Case cases[] = {
        {"simple_code", Intent::SimpleCode},
        {"SimpleCode", Intent::SimpleCode},
        {"simplecode", Intent::SimpleCode},
        {"meta", Intent::Meta},
        {"Shell", Intent::Shell},
        {"\u017Fhell", Intent::Shell},  // LATIN SMALL LETTER LONG S upper-cases to S
        {"simple code", Intent::Unknown},
        {" SHELL", Intent::Unknown},
        {"SHELL\n", Intent::Unknown},
        {"\"SHELL\"", Intent::Unknown},
        {"UNKNOWN", Intent::Unknown},
        {"", Intent::Unknown},
        {"SHEL", Intent::Unknown},
        {"SHELLS", Intent::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(intent_from_str(c.text), c.expected);
    }
}

TEST(CaseMapping, FollowsTheFullUnicodeRules) {
    struct Case {
        std::string_view input;
        std::string_view lower;
        std::string_view upper;
    };
    const Case cases[] = {
        {"Hello World 42", "hello world 42", "HELLO WORLD 42"},
        {"@AZ[`az{ ~\x7f", "@az[`az{ ~\x7f", "@AZ[`AZ{ ~\x7f"},  // the neighbours of both ranges stay
        {"Long ASCII Text, Long Enough For Wide Registers: 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ",
         "long ascii text, long enough for wide registers: 0123456789 abcdefghijklmnopqrstuvwxyz",
         "LONG ASCII TEXT, LONG ENOUGH FOR WIDE REGISTERS: 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
        {"Straße", "straße", "STRASSE"},             // one letter becomes two
        {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},                    // final sigma in context
        {"İstanbul", "i\u0307stanbul", "İSTANBUL"},  // no Turkish rules: root locale
        {"ÉCOLE école", "école école", "ÉCOLE ÉCOLE"},
        {"a\xff"
         "b\xc3",
         "a\xff"
         "b\xc3",
         "A\xff"
         "B\xc3"},  // ill-formed bytes pass through
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(to_lower(c.input), c.lower);
        EXPECT_EQ(to_upper(c.input), c.upper);
    }
}

}  // namespace
}  // namespace gatrix::types
