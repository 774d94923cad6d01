#include "server/usage_tap.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

#include "usage_test_support.hpp"

#include "server/streaming.hpp"
#include "server_test_support.hpp"

namespace gatrix::server {
namespace {

using metrics::ClientProtocol;
using metrics::TokenKind;
using namespace testing;

// The four counters of one protocol.
std::array<std::uint64_t, 4> counters(ClientProtocol protocol) {
    std::array<std::uint64_t, 4> out{};
    for (std::size_t k = 0; k < out.size(); ++k)
        out[k] = metrics::global().upstream_tokens[std::to_underlying(protocol)][k].load();
    return out;
}

// What a reading adds to the four counters.
std::array<std::uint64_t, 4> added(const std::array<std::uint64_t, 4>& before, const UsageReading& r) {
    return {before[0] + r.prompt.value_or(0), before[1] + r.completion.value_or(0),
            before[2] + r.cached_prompt.value_or(0), before[3] + r.cache_write.value_or(0)};
}

// `text` with every LF replaced by `line_end`.
std::string with_line_ends(std::string_view text, std::string_view line_end) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += line_end;
        else
            out += c;
    }
    return out;
}

const std::string CHAT_STREAM =
    "data: "
    "{\"object\":\"chat.completion.chunk\",\"choices\":[{\"delta\":{\"role\":\"assistant\"}}],\"usage\":null}"
    "\n\n"
    "data: "
    "{\"object\":\"chat.completion.chunk\",\"choices\":[{\"delta\":{\"content\":\"hi\"}}],\"usage\":null}\n\n"
    ": keep-alive\n\n"
    "data: {\"object\":\"chat.completion.chunk\",\"choices\":[],\"usage\":{\"prompt_tokens\":31,"
    "\"completion_tokens\":4,\"prompt_tokens_details\":{\"cached_tokens\":16}}}\n\n"
    "data: [DONE]\n\n";

const std::string RESPONSES_STREAM =
    "event: response.created\n"
    "data: {\"type\":\"response.created\",\"response\":{\"id\":\"r\",\"usage\":null}}\n\n"
    "event: response.output_text.delta\n"
    "data: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n"
    "event: response.completed\n"
    "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\",\"usage\":{\"input_tokens\":50,"
    "\"input_tokens_details\":{\"cached_tokens\":32},\"output_tokens\":6}}}\n\n";

const std::string MESSAGES_STREAM =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"usage\":{\"input_tokens\":10,"
    "\"cache_creation_input_tokens\":3,\"cache_read_input_tokens\":5,\"output_tokens\":1}}}\n\n"
    "event: ping\ndata: {\"type\":\"ping\"}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"}}\n\n"
    "event: message_delta\n"
    "data: "
    "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":42}}"
    "\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

struct StreamCase {
    const char* what;
    ClientProtocol protocol;
    std::string text;
    UsageReading want;
};

std::vector<StreamCase> stream_cases() {
    return {
        {"chat, LF", ClientProtocol::Chat, CHAT_STREAM, reading(31, 4, 16)},
        {"chat, CRLF", ClientProtocol::Chat, with_line_ends(CHAT_STREAM, "\r\n"), reading(31, 4, 16)},
        {"chat, CR", ClientProtocol::Chat, with_line_ends(CHAT_STREAM, "\r"), reading(31, 4, 16)},
        {"chat, data over two lines", ClientProtocol::Chat,
         "data: {\"choices\":[],\ndata:\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\n\ndata: "
         "[DONE]\n\n",
         reading(3, 1)},
        {"chat, data over two lines, CRLF", ClientProtocol::Chat,
         "data: {\"choices\":[],\r\ndata:\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\r\n\r\n",
         reading(3, 1)},
        // A stream whose every chunk carries its running usage: the last figures stand.
        {"chat, running usage", ClientProtocol::Chat,
         "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":1}}\n\n"
         "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\n"
         "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":3}}\n\n",
         reading(5, 3)},
        // Events are dispatched at a blank line; the body's end is none.
        {"chat, usage event never ended", ClientProtocol::Chat,
         "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":1}}\n", UsageReading{}},
        {"responses", ClientProtocol::Responses, RESPONSES_STREAM, reading(50, 6, 32)},
        {"messages, CRLF", ClientProtocol::Messages, with_line_ends(MESSAGES_STREAM, "\r\n"),
         reading(10, 42, 5, 3)},
    };
}

// Every case split in two at every byte, and in pieces of one byte: the pieces' boundaries never
// change what is read, and the reading is counted once.
TEST(UsageTap, EventStreamsReadTheSameAtEveryPieceBoundary) {
    for (const StreamCase& c : stream_cases()) {
        SCOPED_TRACE(c.what);
        for (std::size_t split = 0; split <= c.text.size(); ++split) {
            UsageTap tap(c.protocol, UsageTap::Framing::EventStream);
            tap.feed(std::string_view(c.text).substr(0, split));
            tap.feed(std::string_view(c.text).substr(split));
            tap.finish();
            ASSERT_EQ(tap.reading(), c.want) << "split at " << split << ": " << show(tap.reading());
        }
        const auto before = counters(c.protocol);
        {
            UsageTap tap(c.protocol, UsageTap::Framing::EventStream);
            for (char byte : c.text) tap.feed(std::string_view(&byte, 1));
            EXPECT_EQ(tap.reading(), c.want) << show(tap.reading());
            tap.finish();
            tap.finish();
        }
        EXPECT_EQ(counters(c.protocol), added(before, c.want));
    }
}

// An event past the limit is skipped whole, however it arrives; the events after it are read.
TEST(UsageTap, AnOversizedEventIsSkippedNotKept) {
    const std::string big = "data: {\"usage\":{\"prompt_tokens_details\":{\"cached_tokens\":1}},\"pad\":\"" +
                            std::string(UsageTap::MAX_EVENT_BYTES, 'x') + "\"}\n\n";
    const std::string after = "data: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":8}}\n\n";
    const std::string text = big + after;
    for (std::size_t piece : {std::size_t{64 * 1024}, text.size()}) {
        SCOPED_TRACE(piece);
        UsageTap tap(ClientProtocol::Chat, UsageTap::Framing::EventStream);
        for (std::size_t at = 0; at < text.size(); at += piece)
            tap.feed(std::string_view(text).substr(at, piece));
        EXPECT_EQ(tap.reading(), reading(7, 8)) << show(tap.reading());
        tap.finish();
    }
}

// A JSON answer relayed piece by piece: the top-level usage near its end is found in the tail,
// past nested and quoted look-alikes; a usage that the tail no longer holds is not guessed at.
TEST(UsageTap, JsonAnswersAreReadFromTheirTail) {
    const std::string content(200 * 1024, 'y');
    struct Case {
        const char* what;
        ClientProtocol protocol;
        std::string body;
        UsageReading want;
    };
    const Case cases[] = {
        {"small chat answer", ClientProtocol::Chat,
         R"({"choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":9,"completion_tokens":2,)"
         R"("prompt_tokens_details":{"cached_tokens":4}}})",
         reading(9, 2, 4)},
        {"large chat answer with look-alikes after its usage", ClientProtocol::Chat,
         R"({"choices":[{"message":{"content":")" + content +
             R"("}}],"usage":{"prompt_tokens":70,"completion_tokens":80},)"
             R"("extra":{"usage":{"prompt_tokens":999}},"note":"a \"usage\":{\"prompt_tokens\":998} in text",)"
             R"("a \"usage":{"prompt_tokens":997}} )",
         reading(70, 80)},
        {"large messages answer", ClientProtocol::Messages,
         R"({"type":"message","content":[{"type":"text","text":")" + content +
             R"("}],"usage":{"input_tokens":3,"cache_creation_input_tokens":4,"cache_read_input_tokens":5,)"
             R"("output_tokens":6}})",
         reading(3, 6, 5, 4)},
        {"large responses answer", ClientProtocol::Responses,
         R"({"object":"response","output":[{"content":[{"text":")" + content +
             R"("}]}],"usage":{"input_tokens":11,"input_tokens_details":{"cached_tokens":10},"output_tokens":12},)"
             R"("user":null,"metadata":{}})",
         reading(11, 12, 10)},
        {"usage before the tail", ClientProtocol::Chat,
         R"({"usage":{"prompt_tokens":70,"completion_tokens":80},"choices":[{"message":{"content":")" +
             content + R"("}}]})",
         UsageReading{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t piece : {std::size_t{1000}, std::size_t{7}, c.body.size()}) {
            SCOPED_TRACE(piece);
            UsageTap tap(c.protocol, UsageTap::Framing::Json);
            for (std::size_t at = 0; at < c.body.size(); at += piece)
                tap.feed(std::string_view(c.body).substr(at, piece));
            EXPECT_TRUE(tap.reading().empty());  // nothing is read before the end
            tap.finish();
            EXPECT_EQ(tap.reading(), c.want) << show(tap.reading());
        }
    }
}

// A body that breaks off (the tap destroyed before the end) counts nothing; a moved tap counts
// once.
TEST(UsageTap, OnlyAFinishedJsonAnswerIsCountedAndOnlyOnce) {
    const std::string body = R"({"usage":{"prompt_tokens":40,"completion_tokens":2}})";
    const auto before = counters(ClientProtocol::Chat);
    {
        UsageTap broken(ClientProtocol::Chat, UsageTap::Framing::Json);
        broken.feed(body);
    }
    EXPECT_EQ(counters(ClientProtocol::Chat), before);
    {
        UsageTap first(ClientProtocol::Chat, UsageTap::Framing::Json);
        first.feed(body);
        UsageTap moved(std::move(first));
        moved.finish();
    }
    EXPECT_EQ(counters(ClientProtocol::Chat), added(before, reading(40, 2)));
}

// Posts `body` upstream and pulls the tapped relay of the answer as a connection does: a piece at
// hand first, and no call past the end of the body.
boost::asio::awaitable<std::string> relayed(std::shared_ptr<const AppState> state, std::string base_url,
                                            std::string body, UsageTap::Framing framing) {
    http::Headers headers;
    headers.push_back({"content-type", "application/json"});
    auto response =
        co_await state->http_client.post(base_url + "/chat/completions", std::move(headers), std::move(body));
    if (!response) co_return std::string("no answer");
    UpstreamRelay source(std::move(*response), UsageTap(ClientProtocol::Chat, framing));
    std::string out;
    if (auto first = source.take_ready()) {
        out += *first;
        if (source.at_end()) co_return out;
    }
    for (;;) {
        auto piece = co_await source.next();
        if (!piece || !*piece) break;
        out += **piece;
        if (source.at_end()) break;
    }
    co_return out;
}

// The relay shows the tap every piece of a 2xx answer, unchanged, and tells it when the body ends.
TEST(UsageTap, TheRelayCountsOnlySuccessfulAnswers) {
    const std::string sse = with_line_ends(CHAT_STREAM, "\r\n");
    const std::string big = R"({"choices":[{"message":{"content":")" + std::string(100 * 1024, 'z') +
                            R"("}}],"usage":{"prompt_tokens":1000,"completion_tokens":20}})";
    FakeServer upstream(upstream_answering([&](const ReceivedRequest& request) {
        if (request.body == "json") return Script{{upstream_response(200, big)}};
        const unsigned status = request.body == "refused" ? 429 : 200;
        return Script{{upstream_stream_head(status) + testkit::chunk(sse.substr(0, 150))},
                      {testkit::chunk(sse.substr(150)) + "0\r\n\r\n", std::chrono::milliseconds(20)}};
    }));
    auto state = make_state(test_config(upstream.url("/v1")));
    const auto before = counters(ClientProtocol::Chat);
    EXPECT_EQ(run(relayed(state, upstream.url("/v1"), "stream", UsageTap::Framing::EventStream)), sse);
    EXPECT_EQ(counters(ClientProtocol::Chat), added(before, reading(31, 4, 16)));
    EXPECT_EQ(run(relayed(state, upstream.url("/v1"), "refused", UsageTap::Framing::EventStream)), sse);
    EXPECT_EQ(counters(ClientProtocol::Chat), added(before, reading(31, 4, 16)));
    EXPECT_EQ(run(relayed(state, upstream.url("/v1"), "json", UsageTap::Framing::Json)), big);
    EXPECT_EQ(counters(ClientProtocol::Chat), added(before, reading(1031, 24, 16)));
}

}  // namespace
}  // namespace gatrix::server
