#include "server/upstream_usage.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

#include "usage_test_support.hpp"

namespace gatrix::server {
namespace {

using metrics::ClientProtocol;
using metrics::TokenKind;

using testing::reading;
using testing::show;

std::uint64_t tokens(ClientProtocol protocol, TokenKind kind) {
    return metrics::global().upstream_tokens[std::to_underlying(protocol)][std::to_underlying(kind)].load();
}

TEST(UpstreamUsage, EachProtocolReadsItsOwnMembers) {
    struct Case {
        const char* what;
        ClientProtocol protocol;
        std::string_view json;
        UsageReading want;
    };
    const UsageReading none;
    const Case cases[] = {
        {"chat answer", ClientProtocol::Chat,
         R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"hi"}}],
            "usage":{"prompt_tokens":120,"completion_tokens":7,"total_tokens":127,
                     "prompt_tokens_details":{"cached_tokens":100,"audio_tokens":0},
                     "completion_tokens_details":{"reasoning_tokens":3}}})",
         reading(120, 7, 100)},
        {"chat usage chunk without details", ClientProtocol::Chat,
         R"({"object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})",
         reading(5, 2)},
        {"chat chunk with null usage", ClientProtocol::Chat,
         R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"x"}}],"usage":null})", none},
        {"chat details null", ClientProtocol::Chat,
         R"({"usage":{"prompt_tokens":5,"completion_tokens":2,"prompt_tokens_details":null}})",
         reading(5, 2)},
        {"counts that are no unsigned integers", ClientProtocol::Chat,
         R"({"usage":{"prompt_tokens":-5,"completion_tokens":2.5,"prompt_tokens_details":{"cached_tokens":"3"}}})",
         none},
        {"a usage below the top level", ClientProtocol::Chat,
         R"({"choices":[{"usage":{"prompt_tokens":9,"completion_tokens":9}}]})", none},
        {"not JSON", ClientProtocol::Chat, R"([DONE])", none},
        {"broken off", ClientProtocol::Chat, R"({"usage":{"prompt_tokens":5,"completion_tokens":2})", none},
        {"trailing bytes", ClientProtocol::Chat, R"({"usage":{"prompt_tokens":5,"completion_tokens":2}} x)",
         none},
        {"a key written with an escape", ClientProtocol::Chat, R"({"\u0075sage":{"prompt_tokens":4}})",
         reading(4, std::nullopt)},

        {"responses answer", ClientProtocol::Responses,
         R"({"id":"resp_1","object":"response","status":"completed","output":[],
            "usage":{"input_tokens":300,"input_tokens_details":{"cached_tokens":256},"output_tokens":40,
                     "output_tokens_details":{"reasoning_tokens":0},"total_tokens":340}})",
         reading(300, 40, 256)},
        {"response.completed", ClientProtocol::Responses,
         R"({"type":"response.completed","sequence_number":9,"response":{"id":"resp_1","object":"response",
            "usage":{"input_tokens":30,"input_tokens_details":{"cached_tokens":0},"output_tokens":4}}})",
         reading(30, 4, 0)},
        {"response.incomplete", ClientProtocol::Responses,
         R"({"type":"response.incomplete","response":{"usage":{"input_tokens":8,"output_tokens":16}}})",
         reading(8, 16)},
        {"response.failed", ClientProtocol::Responses,
         R"({"response":{"usage":{"input_tokens":8,"output_tokens":0}},"type":"response.failed"})",
         reading(8, 0)},
        {"response.created holds no usage", ClientProtocol::Responses,
         R"({"type":"response.created","response":{"id":"resp_1","usage":null}})", none},
        {"other events count nothing", ClientProtocol::Responses,
         R"({"type":"response.in_progress","response":{"usage":{"input_tokens":1,"output_tokens":1}}})",
         none},
        {"a chat answer read as responses", ClientProtocol::Responses,
         R"({"usage":{"prompt_tokens":5,"completion_tokens":2}})", none},

        {"messages answer", ClientProtocol::Messages,
         R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"hi"}],
            "stop_reason":"end_turn","usage":{"input_tokens":12,"cache_creation_input_tokens":2048,
            "cache_read_input_tokens":1800,"output_tokens":60}})",
         reading(12, 60, 1800, 2048)},
        {"message_start leaves the output to message_delta", ClientProtocol::Messages,
         R"({"type":"message_start","message":{"id":"msg_1","type":"message","content":[],
            "usage":{"input_tokens":25,"cache_creation_input_tokens":0,"cache_read_input_tokens":900,"output_tokens":1}}})",
         reading(25, std::nullopt, 900, 0)},
        {"message_delta gives only the output", ClientProtocol::Messages,
         R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":25,"output_tokens":15}})",
         reading(std::nullopt, 15)},
        {"content_block_delta", ClientProtocol::Messages,
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\"usage\":{"}})",
         none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const UsageReading got = read_usage(c.protocol, c.json);
        EXPECT_EQ(got, c.want) << show(got);
    }
}

TEST(UpstreamUsage, OnlyAUsageObjectMemberMakesATextWorthParsing) {
    struct Case {
        std::string_view text;
        bool may;
    };
    const Case cases[] = {
        {R"({"usage":{"prompt_tokens":1}})", true},
        {"{\"usage\" \n:\t {}}", true},
        {R"({"usage":null})", false},
        {R"({"choices":[{"delta":{"content":"the \"usage\": {} member"}}]})", false},  // escaped quotes
        {R"({"usage":null,"x":{"usage":{}}})", true},
        {R"(data: [DONE])", false},
        {R"({"usage")", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(may_hold_usage(c.text), c.may);
    }
}

TEST(UpstreamUsage, OnlySuccessfulAnswersOfAKnownProtocolAreCounted) {
    constexpr std::string_view answer =
        R"({"usage":{"input_tokens":11,"output_tokens":22,"cache_read_input_tokens":33,"cache_creation_input_tokens":44}})";
    const auto before = [] {
        std::array<std::uint64_t, 4> out{};
        for (std::size_t k = 0; k < out.size(); ++k)
            out[k] = tokens(ClientProtocol::Messages, static_cast<TokenKind>(k));
        return out;
    };
    const auto start = before();
    count_answer_usage("messages", 200, answer);
    count_answer_usage("messages", 400, answer);
    count_answer_usage("messages", 199, answer);
    count_answer_usage("unknown", 200, answer);
    count_answer_usage(ClientProtocol::Messages, 204, answer);
    EXPECT_EQ(tokens(ClientProtocol::Messages, TokenKind::Prompt), start[0] + 22);
    EXPECT_EQ(tokens(ClientProtocol::Messages, TokenKind::Completion), start[1] + 44);
    EXPECT_EQ(tokens(ClientProtocol::Messages, TokenKind::CachedPrompt), start[2] + 66);
    EXPECT_EQ(tokens(ClientProtocol::Messages, TokenKind::CacheWrite), start[3] + 88);
}

}  // namespace
}  // namespace gatrix::server
