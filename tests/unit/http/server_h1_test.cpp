// HTTP/1.1 connection behaviour, driven byte for byte over raw sockets.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>
#include <random>
#include <thread>

#include "http/deadline.hpp"
#include "http/h1_session.hpp"
#include "server_test_support.hpp"
#include "testkit/log_capture.hpp"

namespace gatrix::http::server_test {
namespace {

using testkit::LogCapture;
using namespace std::chrono_literals;

TEST(ServerHttp1, PipelinedRequestsAreAnsweredInOrder) {
    RunningServer server(echo_handler());
    RawClient client(server.port());
    ASSERT_TRUE(client.send(
        "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
        "POST /large HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
        std::string(100000, 'q') +
        "POST /three HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n1\r\nf\r\n0\r\n\r\n"
        "GET /four?x=1 HTTP/1.1\r\nHost: x\r\nX-Test: 4\r\n\r\n"));
    const char* expected[] = {
        "GET /one target=/one size=0 too_large=0 x-test=",
        "POST /two target=/two size=3 too_large=0 x-test=",
        "POST /large target=/large size=100000 too_large=0 x-test=",
        "POST /three target=/three size=3 too_large=0 x-test=",
        "GET /four target=/four?x=1 size=0 too_large=0 x-test=4",
    };
    for (const char* body : expected) {
        SCOPED_TRACE(body);
        auto response = read_response(client);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, body);
        EXPECT_EQ(header_value(response->head, "content-length"), std::to_string(response->body.size()));
    }
    // Still open for the next one.
    ASSERT_TRUE(client.send("GET /five HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto fifth = read_response(client);
    ASSERT_TRUE(fifth);
    EXPECT_EQ(fifth->body, "GET /five target=/five size=0 too_large=0 x-test=");
}

// The status line carries the registered reason phrase, the one the client's status texts use;
// a code without one gets an empty phrase.
TEST(ServerHttp1, StatusLineCarriesTheRegisteredReasonPhrase) {
    RunningServer server([](Request request) -> boost::asio::awaitable<Response> {
        Response response;
        response.status = static_cast<unsigned>(std::stoul(request.path.substr(1)));
        co_return response;
    });
    struct Case {
        unsigned status;
        std::string_view line;
    };
    const Case cases[] = {
        {200, "HTTP/1.1 200 OK\r\n"},           {413, "HTTP/1.1 413 Payload Too Large\r\n"},
        {418, "HTTP/1.1 418 I'm a teapot\r\n"}, {429, "HTTP/1.1 429 Too Many Requests\r\n"},
        {502, "HTTP/1.1 502 Bad Gateway\r\n"},  {299, "HTTP/1.1 299 \r\n"},
    };
    RawClient client(server.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_TRUE(client.send(fmt::format("GET /{} HTTP/1.1\r\nHost: x\r\n\r\n", c.status)));
        auto response = read_response(client);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_TRUE(response->head.starts_with(c.line)) << response->head;
    }
}

TEST(ServerHttp1, ConnectionStaysOpenOnlyWhenKeepAliveApplies) {
    RunningServer server(echo_handler());
    struct Case {
        const char* request;
        bool stays_open;
        std::optional<std::string> connection_header;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, std::nullopt},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, "close"},
        {"GET / HTTP/1.0\r\n\r\n", false, "close"},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(c.request));
        auto response = read_response(client);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(header_value(response->head, "connection"), c.connection_header);
        EXPECT_EQ(client.peer_closed(300ms), !c.stays_open);
    }
}

TEST(ServerHttp1, MalformedRequestsGet400AndTheServerGoesOn) {
    RunningServer server(echo_handler());
    const std::string cases[] = {
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03garbage\r\n\r\n", 21),
        "GET / HTTP/9.9\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc",
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: "
        "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        // An HTTP/1.1 request names exactly one host.
        "GET / HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\nhost: a\r\n\r\n",
        "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
        "PRX * HTTP/2.0\r\n\r\n",
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(bytes));
        const std::string answer = client.receive_until_close();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    }
    RawClient after(server.port());
    ASSERT_TRUE(after.send("GET /still HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto response = read_response(after);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
}

TEST(ServerHttp1, RandomBytesNeverGetAnythingButARefusal) {
    ServerLimits limits;
    limits.head_timeout = 200ms;
    RunningServer server(echo_handler(), limits);
    std::mt19937 random(20240611);
    for (int round = 0; round < 100; ++round) {
        std::string bytes(1 + random() % 300, '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        SCOPED_TRACE(round);
        RawClient client(server.port());
        client.send(bytes);
        const std::string answer = client.receive_until_close();
        // Refused, or dropped when the head time-out cuts a head that never ends; never
        // answered as a request.
        EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 400 ") ||
                    answer.starts_with("HTTP/1.1 431 "))
            << answer;
    }
    RawClient after(server.port());
    ASSERT_TRUE(after.send("GET /still HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto response = read_response(after);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
}

TEST(ServerHttp1, SlowHeadIsCutAfterTheHeadTimeOut) {
    LogCapture errors("error");  // a time-out is no failure of the connection
    detail::ManualClock clock;
    ServerLimits limits;
    limits.head_timeout = 300ms;
    RunningServer server(echo_handler(), limits);
    RawClient client(server.port());
    // A byte of the head after each step: the reads do not renew the head's time-out.
    const std::string head = "GET /slow HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(80, 'a') + "\r\n\r\n";
    std::size_t sent = 0;
    const auto cut_after = advance_until(clock, 50ms, 3s, [&] {
        return !client.send(std::string(1, head[sent++])) || client.peer_closed(20ms);
    });
    ASSERT_TRUE(cut_after);
    EXPECT_GE(*cut_after, limits.head_timeout);
    EXPECT_LT(sent, head.size());
    EXPECT_EQ(errors.texts(), std::vector<std::string>{});
}

TEST(ServerHttp1, IdleKeepAliveConnectionIsClosed) {
    LogCapture errors("error");
    detail::ManualClock clock;
    ServerLimits limits;
    limits.idle_timeout = 200ms;
    RunningServer server(echo_handler(), limits);
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(read_response(client));
    const auto closed_after = advance_until(clock, 50ms, 3s, [&] { return client.peer_closed(20ms); });
    ASSERT_TRUE(closed_after);
    EXPECT_GE(*closed_after, limits.idle_timeout);
    EXPECT_EQ(errors.texts(), std::vector<std::string>{});
}

// Sends each piece and waits until the server has read it and done what it could with it, so
// that it reads them apart.
void send_apart(RunningServer& server, RawClient& client, const std::vector<std::string>& pieces) {
    for (const auto& piece : pieces) {
        ASSERT_TRUE(client.send(piece));
        ASSERT_TRUE(server.wait_idle());
    }
}

// A connection that stays idle gives back its read buffer and waits for readiness; whatever
// the client does next must find it as before.
TEST(ServerHttp1, SettledIdleConnectionGoesOnAsBefore) {
    LogCapture errors("error");
    detail::ManualClock clock;
    ServerLimits limits;
    limits.settle_after = 20ms;
    limits.idle_timeout = 600ms;
    RunningServer server(echo_handler(), limits);
    // The connection has gone idle, then waited past its settle time, and has settled.
    const auto settle = [&] {
        if (!server.wait_idle()) return false;
        clock.advance(limits.settle_after + 10ms);
        return server.wait_idle();
    };
    const std::string one = "GET /one HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string two = "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // read apart
        std::vector<std::string> answers;
    };
    const Case cases[] = {
        {"one request", {one}, {"GET /one target=/one size=0 too_large=0 x-test="}},
        {"two pipelined",
         {one + two},
         {"GET /one target=/one size=0 too_large=0 x-test=",
          "POST /two target=/two size=3 too_large=0 x-test="}},
        {"a head in pieces",
         {"GET /one HT", "TP/1.1\r\nHost: x\r\n", "\r\n"},
         {"GET /one target=/one size=0 too_large=0 x-test="}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(one));
        ASSERT_TRUE(read_response(client));
        for (int round = 0; round < 2; ++round) {  // settles again after each answer
            ASSERT_TRUE(settle());
            send_apart(server, client, c.pieces);
            for (const auto& answer : c.answers) {
                auto response = read_response(client);
                ASSERT_TRUE(response);
                EXPECT_EQ(response->body, answer);
            }
        }
    }
    {
        SCOPED_TRACE("the client ends its side");
        RawClient client(server.port());
        ASSERT_TRUE(client.send(one));
        ASSERT_TRUE(read_response(client));
        ASSERT_TRUE(settle());
        client.finish_sending();
        // The manual clock stands still: the idle time-out cannot be what closes it.
        EXPECT_TRUE(client.peer_closed(3s));
    }
    {
        SCOPED_TRACE("the idle time-out still closes it");
        RawClient client(server.port());
        ASSERT_TRUE(client.send(one));
        ASSERT_TRUE(read_response(client));
        ASSERT_TRUE(server.wait_idle());
        // It settles on the way, after the first step.
        const auto closed_after = advance_until(clock, 50ms, 3s, [&] { return client.peer_closed(20ms); });
        ASSERT_TRUE(closed_after);
        EXPECT_GE(*closed_after, limits.idle_timeout);
    }
    {
        SCOPED_TRACE("several idle connections each close on their own time");
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 3; ++i) {
            if (i > 0) clock.advance(200ms);
            clients.push_back(std::make_unique<RawClient>(server.port()));
            ASSERT_TRUE(clients.back()->send(one));
            ASSERT_TRUE(read_response(*clients.back()));
            ASSERT_TRUE(server.wait_idle());
        }
        // Idle for 400, 200 and 0 ms: each closes 600 ms after its answer, the last not with the
        // first.
        const auto closes_after = [&](std::size_t i) {
            return advance_until(clock, 50ms, 3s, [&] { return clients[i]->peer_closed(20ms); });
        };
        const auto first = closes_after(0);
        ASSERT_TRUE(first);
        EXPECT_GE(*first, 200ms);
        EXPECT_FALSE(clients[2]->peer_closed(1ms));
        const auto second = closes_after(1);
        ASSERT_TRUE(second);
        EXPECT_GE(*first + *second, 400ms);
        const auto third = closes_after(2);
        ASSERT_TRUE(third);
        EXPECT_GE(*first + *second + *third, limits.idle_timeout);
    }
    EXPECT_EQ(errors.texts(), std::vector<std::string>{});
}

// 32 MiB in a pattern that shows a byte lost or repeated.
const std::string& big_answer() {
    static const std::string big = [] {
        std::string text(32 << 20, ' ');
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
        return text;
    }();
    return big;
}

// The quick handler's answers; the handler gives the same ones (falling back to the echo).
std::optional<Response> answer_quickly(const Request& request) {
    if (!request.path.starts_with("/quick")) return std::nullopt;
    if (request.path == "/quick-throw") throw std::runtime_error("not at once");
    Response response;
    response.body =
        request.path == "/quick-big" ? big_answer() : "quick " + request.method + " " + request.target;
    if (request.path == "/quick-close") response.headers.push_back({"Connection", "close"});
    return response;
}

boost::asio::awaitable<Response> answer_quickly_or_echo(Request request) {
    std::optional<Response> quick;
    try {
        quick = answer_quickly(request);
    } catch (const std::exception&) {
    }
    if (quick) co_return std::move(*quick);
    co_return co_await echo_handler()(std::move(request));
}

// Requests that the quick handler answers are answered without a coroutine when they come to
// an idle connection; whatever mix of requests follows must be answered as the handler would.
TEST(ServerHttp1, AnswersAtOnceKeepOrderAndFraming) {
    LogCapture errors("error");
    std::atomic<int> answered_at_once{0};
    const auto quick = [&](const Request& request) {
        auto answer = answer_quickly(request);
        if (answer) ++answered_at_once;
        return answer;
    };
    RunningServer server(answer_quickly_or_echo, {}, quick);
    const auto get = [](std::string_view target, std::string_view extra = "") {
        return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
    };
    const auto echoed = [](std::string_view method, std::string_view target, std::size_t size = 0) {
        return std::string(method) + " " + std::string(target) + " target=" + std::string(target) +
               " size=" + std::to_string(size) + " too_large=0 x-test=";
    };
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // read apart
        std::vector<std::string> answers;
        bool closes = false;
    };
    const Case cases[] = {
        {"pipelined, mixed with requests for the handler",
         {get("/quick?a") + get("/echo") + "POST /quick HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" +
          get("/quick?b")},
         {"quick GET /quick?a", echoed("GET", "/echo"), "quick POST /quick", "quick GET /quick?b"}},
        {"a head in pieces", {"GET /quick?c HT", "TP/1.1\r\nHost: x\r\n", "\r\n"}, {"quick GET /quick?c"}},
        {"a failing quick handler leaves the request to the handler",
         {get("/quick-throw") + get("/quick?d")},
         {echoed("GET", "/quick-throw"), "quick GET /quick?d"}},
        {"a large answer, then the next request",
         {get("/quick-big") + get("/quick?e")},
         {big_answer(), "quick GET /quick?e"}},
        {"a GET with a body",
         {"GET /quick?j HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" + get("/quick?k")},
         {"quick GET /quick?j", "quick GET /quick?k"}},
        {"the answer closes", {get("/quick-close") + get("/quick?f")}, {"quick GET /quick-close"}, true},
        {"the client asks to close",
         {get("/quick?g", "Connection: close\r\n")},
         {"quick GET /quick?g"},
         true},
        {"HTTP/1.0", {"GET /quick?h HTTP/1.0\r\n\r\n"}, {"quick GET /quick?h"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(get("/first")));  // the next bytes find the connection idle
        ASSERT_TRUE(read_response(client));
        ASSERT_TRUE(server.wait_idle());
        send_apart(server, client, c.pieces);
        for (const auto& answer : c.answers) {
            auto response = read_response(client);
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, 200);
            EXPECT_TRUE(response->body == answer) << response->body.substr(0, 100);
            EXPECT_EQ(header_value(response->head, "content-length"), std::to_string(answer.size()));
        }
        if (c.closes) {
            EXPECT_TRUE(client.peer_closed(2s));
            EXPECT_EQ(client.pending(), "");
        } else {
            ASSERT_TRUE(client.send(get("/quick?last")));
            auto last = read_response(client);
            ASSERT_TRUE(last);
            EXPECT_EQ(last->body, "quick GET /quick?last");
        }
    }
    {
        SCOPED_TRACE("HEAD: the head alone, then the next answer");
        RawClient client(server.port());
        ASSERT_TRUE(client.send(get("/first")));
        ASSERT_TRUE(read_response(client));
        ASSERT_TRUE(client.send("HEAD /quick HTTP/1.1\r\nHost: x\r\n\r\n" + get("/quick?i")));
        ASSERT_TRUE(client.receive_until("\r\n\r\n"));
        const std::string head = client.pending().substr(0, client.pending().find("\r\n\r\n") + 4);
        EXPECT_EQ(header_value(head, "content-length"), "17");  // of "quick HEAD /quick"
        client.pending().erase(0, head.size());
        auto next = read_response(client);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "quick GET /quick?i");
    }
    // At least the first request after each idle wait went the quick way.
    EXPECT_GE(answered_at_once.load(), 9);
    EXPECT_EQ(errors.texts(), std::vector<std::string>{});
}

TEST(ServerHttp1, ExpectContinueIsAnsweredUnlessTheBodyIsTooLarge) {
    RunningServer server(echo_handler());
    {
        RawClient client(server.port());
        ASSERT_TRUE(
            client.send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
        ASSERT_TRUE(client.receive_until("\r\n\r\n"));
        EXPECT_EQ(client.pending(), "HTTP/1.1 100 Continue\r\n\r\n");
        client.pending().clear();
        ASSERT_TRUE(client.send("hello"));
        auto response = read_response(client);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "POST /e target=/e size=5 too_large=0 x-test=");
    }
    {
        // Refused at once: the body is never asked for, and the connection ends after the answer.
        RawClient client(server.port());
        ASSERT_TRUE(client.send(
            "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 2097153\r\nExpect: 100-continue\r\n\r\n"));
        auto response = read_response(client);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "POST /e target=/e size=0 too_large=1 x-test=");
        EXPECT_EQ(header_value(response->head, "connection"), "close");
        EXPECT_TRUE(client.peer_closed(3s));
    }
}

TEST(ServerHttp1, OversizedBodyIsNotKeptAndItsSenderStillGetsTheAnswer) {
    RunningServer server(echo_handler());
    // The client sends the whole body before it reads: what it sends after the answer must be
    // read and dropped, or the connection is reset under it and the answer lost.
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'z') + "\r\n";  // 1 MiB
    const struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"chunked", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk +
                        "1\r\nz\r\n0\r\n\r\n"},
        {"sized", "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n" +
                      std::string(8 * 1024 * 1024, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(c.request));
        auto response = read_response(client);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "POST /c target=/c size=0 too_large=1 x-test=");
        EXPECT_EQ(header_value(response->head, "connection"), "close");
    }
}

TEST(ServerHttp1, StreamedBodyIsChunkedAndTheConnectionGoesOn) {
    auto gate = std::make_shared<GateState>();
    RunningServer server(streaming_handler([gate] { return gated_source(gate, "abc", "defg", 0ms); }));
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto streamed = read_response(client);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(header_value(streamed->head, "transfer-encoding"), "chunked");
    EXPECT_EQ(header_value(streamed->head, "content-length"), std::nullopt);
    EXPECT_EQ(header_value(streamed->head, "content-type"), "text/event-stream");
    EXPECT_TRUE(streamed->complete);
    EXPECT_EQ(streamed->body, "abcdefg");
    ASSERT_TRUE(client.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto after = read_response(client);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "GET /after target=/after size=0 too_large=0 x-test=");
}

// A source of fixed pieces: the first `ready` of them are at hand before any wait, and when
// `knows_end` it says so after handing out its last piece.
class ListSource final : public BodySource {
public:
    ListSource(std::vector<std::string> pieces, std::size_t ready, bool knows_end)
        : pieces_(std::move(pieces)), ready_(ready), knows_end_(knows_end) {}
    boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
        if (at_ >= pieces_.size()) co_return std::optional<std::string>();
        co_return pieces_[at_++];
    }
    std::optional<std::string> take_ready() override {
        if (at_ >= ready_ || at_ >= pieces_.size()) return std::nullopt;
        return pieces_[at_++];
    }
    bool at_end() const override { return knows_end_ && at_ >= pieces_.size(); }

private:
    std::vector<std::string> pieces_;
    std::size_t ready_;
    bool knows_end_;
    std::size_t at_ = 0;
};

// However the pieces come (with the head, one by one, with the end of the body), the client
// reads the same body, properly framed, and the connection goes on.
TEST(ServerHttp1, StreamedBodyIsTheSameHowEverItsPiecesCome) {
    const std::vector<std::string> pieces = {"data: one\n\n", "data: two\n\n", "data: [DONE]\n\n"};
    for (const bool http10 : {false, true}) {
        for (const std::size_t ready : {0u, 1u, 3u}) {
            for (const bool knows_end : {false, true}) {
                SCOPED_TRACE(
                    fmt::format("HTTP/1.{} ready {} knows end {}", http10 ? 0 : 1, ready, knows_end));
                RunningServer server(streaming_handler(
                    [&] { return std::make_unique<ListSource>(pieces, ready, knows_end); }));
                RawClient client(server.port());
                ASSERT_TRUE(
                    client.send(fmt::format("GET /stream HTTP/1.{}\r\nHost: x\r\n\r\n", http10 ? 0 : 1)));
                const std::string whole = pieces[0] + pieces[1] + pieces[2];
                if (http10) {
                    // No chunks for HTTP/1.0: the body ends with the connection.
                    ASSERT_TRUE(client.receive_until("\r\n\r\n"));
                    EXPECT_TRUE(client.peer_closed(3s));
                    const std::string& in = client.pending();
                    EXPECT_EQ(in.substr(in.find("\r\n\r\n") + 4), whole);
                    continue;
                }
                auto streamed = read_response(client);
                ASSERT_TRUE(streamed);
                EXPECT_TRUE(streamed->complete);
                EXPECT_EQ(streamed->body, whole);
                EXPECT_EQ(header_value(streamed->head, "transfer-encoding"), "chunked");
                ASSERT_TRUE(client.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
                auto after = read_response(client);
                ASSERT_TRUE(after);
                EXPECT_EQ(after->body, "GET /after target=/after size=0 too_large=0 x-test=");
            }
        }
    }
}

// An answer larger than the socket takes at once arrives whole and in order, as one body and as
// pieces (each also larger than that).
TEST(ServerHttp1, LargeAnswersArriveWhole) {
    std::string big(12 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    const std::vector<std::string> pieces = {big.substr(0, 6 << 20), big.substr(6 << 20)};
    RunningServer server([&](Request request) -> boost::asio::awaitable<Response> {
        Response response;
        if (request.path == "/whole")
            response.body = big;
        else
            response.stream = std::make_unique<ListSource>(pieces, request.path == "/ready" ? 2 : 0, true);
        co_return response;
    });
    for (const char* path : {"/whole", "/ready", "/pieces"}) {
        SCOPED_TRACE(path);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path)));
        auto response = read_response(client);
        ASSERT_TRUE(response);
        EXPECT_TRUE(response->complete);
        EXPECT_EQ(response->body.size(), big.size());
        EXPECT_TRUE(response->body == big);  // not EXPECT_EQ: it would print megabytes
    }
}

TEST(ServerHttp1, SourceErrorAbortsTheResponseWithoutTheLastChunk) {
    auto gate = std::make_shared<GateState>();
    RunningServer server(streaming_handler([gate] { return failing_source(gate, "partial"); }));
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto response = read_response(client);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_FALSE(response->complete);
    EXPECT_EQ(response->body, "partial");
    EXPECT_TRUE(client.peer_closed(3s));
}

TEST(ServerHttp1, ClientLeavingMidStreamDestroysTheSourceAtOnce) {
    auto gate = std::make_shared<GateState>();
    // The second piece would come only after 30 s: the source must go long before.
    RunningServer server(streaming_handler([gate] { return gated_source(gate, "first", "second", 30s); }));
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.receive_until("first"));
    EXPECT_FALSE(gate->destroyed);
    client.close();
    EXPECT_TRUE(gate->destroyed.wait_for(3s));
    EXPECT_FALSE(gate->released_before_second);
}

// A client that leaves while its (non-streamed) answer is being worked out cancels that work.
TEST(ServerHttp1, ClientLeavingWhileTheHandlerRunsCancelsIt) {
    LogCapture errors("error");
    auto started = std::make_shared<Flag>();
    auto ended = std::make_shared<Flag>();
    Handler waits = [started, ended](Request) -> boost::asio::awaitable<Response> {
        struct Mark {
            std::shared_ptr<Flag> flag;
            ~Mark() { flag->set(); }
        } mark{ended};
        started->set();
        boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, 30s);
        co_await wait.async_wait(boost::asio::use_awaitable);
        co_return Response{};
    };
    RunningServer server(waits);
    RawClient client(server.port());
    ASSERT_TRUE(client.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
    ASSERT_TRUE(started->wait_for(3s));
    EXPECT_FALSE(ended->is_set());
    client.close();
    EXPECT_TRUE(ended->wait_for(3s));
    EXPECT_EQ(errors.texts(), std::vector<std::string>{});
}

// Connections whose answers are worked out at the same time: the ones answered meanwhile (quickly,
// or after their watch was armed, with bytes pipelined while it was) go on as before, and every
// client that leaves is noticed, whatever the order of leaving.
TEST(ServerHttp1, ClientsLeavingAmongOthersAnsweredAreEachNoticed) {
    LogCapture errors("error");
    // The watches are armed when the manual time has passed their delay.
    detail::ManualClock clock;
    constexpr int SLOW = 3;
    std::array<Flag, SLOW> started;
    std::array<Flag, SLOW> ended;
    Flag late_started;
    Flag late_answers;
    Handler handler = [&](Request request) -> boost::asio::awaitable<Response> {
        auto executor = co_await boost::asio::this_coro::executor;
        if (request.target.starts_with("/slow/")) {
            const int index = request.target.back() - '0';
            struct Mark {
                Flag& flag;
                ~Mark() { flag.set(); }
            } mark{ended[index]};
            started[index].set();
            boost::asio::steady_timer wait(executor, 30s);
            co_await wait.async_wait(boost::asio::use_awaitable);
        } else if (request.target == "/late") {
            late_started.set();
            co_await late_answers.async_wait_for(5s);
        }
        Response response;
        response.body = request.target;
        co_return response;
    };
    RunningServer server(handler);
    std::vector<std::unique_ptr<RawClient>> slow;
    const auto ask = [](RawClient& client, const std::string& target) {
        return client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    };
    const auto answered = [](RawClient& client, std::string_view body) {
        auto response = read_response(client);
        return response && response->status == 200 && response->body == body;
    };
    RawClient quick(server.port());
    RawClient late(server.port());
    for (int i = 0; i < SLOW; ++i) {
        slow.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(ask(*slow.back(), fmt::format("/slow/{}", i)));
        ASSERT_TRUE(ask(quick, "/quick"));
        EXPECT_TRUE(answered(quick, "/quick"));
    }
    // Answered after its watch was armed, with the next request sent while it was worked out.
    ASSERT_TRUE(ask(late, "/late"));
    ASSERT_TRUE(late_started.wait_for(3s));
    for (int i = 0; i < SLOW; ++i) ASSERT_TRUE(started[i].wait_for(3s));
    ASSERT_TRUE(server.wait_idle());
    clock.advance(detail::WATCH_DELAY);
    ASSERT_TRUE(server.wait_idle());
    ASSERT_TRUE(ask(late, "/after"));
    ASSERT_TRUE(server.wait_idle());  // the watch has seen the bytes
    late_answers.set();
    EXPECT_TRUE(answered(late, "/late"));
    EXPECT_TRUE(answered(late, "/after"));

    for (int i : {1, 0, 2}) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(ended[i].is_set());
        slow[i]->close();
        EXPECT_TRUE(ended[i].wait_for(3s));
        ASSERT_TRUE(ask(quick, "/quick"));
        EXPECT_TRUE(answered(quick, "/quick"));
    }
    EXPECT_EQ(errors.texts(), std::vector<std::string>{});
}

// A client that pipelines requests and half-closes has the connection closed once what it sent
// is used up, whichever read met the end first: no read may wait for bytes that cannot come.
TEST(ServerHttp1, HalfClosedClientIsNotWaitedFor) {
    RunningServer server(echo_handler());
    const std::string cases[] = {
        "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n",
        "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
        "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc",
        "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(bytes));
        client.finish_sending();
        EXPECT_TRUE(client.peer_closed(3s));
    }
}

// After its first answer a kept connection waits for the next request without first trying the
// socket; whatever comes then, and however it is split, is read: the next request with the
// client's end (also in one report, while the event loop is busy elsewhere), a request in two
// pieces, the end alone later on. One thread runs the event loop, as in the program.
TEST(ServerHttp1, KeptConnectionReadsWhatComesNextHoweverItComes) {
    const Handler echo = echo_handler();
    Flag holding;
    RunningServer server(
        [echo, &holding](Request r) -> boost::asio::awaitable<Response> {
            if (r.path == "/busy") {
                holding.set();
                // Holds the event loop: only time passing can, as nothing of the loop runs meanwhile.
                std::this_thread::sleep_for(100ms);
            }
            co_return co_await echo(std::move(r));
        },
        {}, {}, 1);
    const std::string get_b = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string post_head = "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // sent one by one, each read before the next
        bool end_after;                   // half-closes right after the last piece
        std::vector<const char*> answers;
        bool busy = false;  // the pieces and the end arrive while the event loop is held
    };
    const Case cases[] = {
        {"request and end together", {get_b}, true, {"GET /b"}},
        {"request and end together, one report", {get_b}, true, {"GET /b"}, true},
        {"two requests and end together", {get_b + get_b}, true, {"GET /b", "GET /b"}},
        {"head, then the body", {post_head, "abc"}, false, {"POST /c"}},
        {"head and part of the body, the rest, the end", {post_head + "a", "bc"}, true, {"POST /c"}},
        {"request, later the end", {get_b, ""}, true, {"GET /b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(read_response(client));
        ASSERT_TRUE(server.wait_idle());  // the server waits idle for the next request
        std::optional<RawClient> other;
        if (c.busy) {
            other.emplace(server.port());
            ASSERT_TRUE(other->send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n"));
            ASSERT_TRUE(holding.wait_for(3s));
        }
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) {
                ASSERT_TRUE(server.wait_idle());
            }
            if (!c.pieces[i].empty()) {
                ASSERT_TRUE(client.send(c.pieces[i]));
            }
        }
        if (c.end_after) client.finish_sending();
        for (const char* answer : c.answers) {
            auto response = read_response(client);
            ASSERT_TRUE(response);
            EXPECT_EQ(response->body.substr(0, std::string_view(answer).size()), answer);
        }
        if (c.end_after) {
            EXPECT_TRUE(client.peer_closed(3s));
        }
    }
}

// A body must keep coming and must not take for ever: it is answered 408 and the connection
// closed. A body that pauses less than the stall time-out is read as usual.
TEST(ServerHttp1, StalledOrTricklingBodyIsAnswered408) {
    LogCapture errors("error");
    detail::ManualClock clock;
    ServerLimits limits;
    limits.body_stall_timeout = 300ms;
    limits.body_timeout = 1500ms;
    RunningServer server(echo_handler(), limits);
    struct Case {
        const char* name;
        std::string head;
        std::vector<std::string> pieces;  // sent 100 ms apart
        unsigned status;
        std::chrono::milliseconds cut_after{};  // 408: the least time from the head to the answer
    };
    const std::string sized = "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n";
    const std::string chunked = "POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const Case cases[] = {
        {"sized, stops", sized, {"abc"}, 408, 100ms + limits.body_stall_timeout},
        {"chunked, stops", chunked, {"3\r\nabc\r\n"}, 408, 100ms + limits.body_stall_timeout},
        // 40 bytes, one every 100 ms: never stalls, but takes 4 s in all.
        {"sized, trickles", sized, std::vector<std::string>(40, "a"), 408, limits.body_timeout},
        {"sized, pauses", sized, {std::string(20, 'a'), std::string(20, 'b')}, 200},
        {"chunked, pauses", chunked, {"3\r\nabc\r\n", "0\r\n\r\n"}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(c.head));
        ASSERT_TRUE(server.wait_idle());
        const auto started = clock.now();
        // Each piece read before the time moves on: only the client's pace counts.
        bool closed = false;
        for (const auto& piece : c.pieces) {
            clock.advance(100ms);
            ASSERT_TRUE(server.wait_idle());
            if ((closed = client.peer_closed(1ms)) || !client.send(piece)) break;
            ASSERT_TRUE(server.wait_idle());
        }
        if (c.status == 408 && !closed) {
            ASSERT_TRUE(advance_until(clock, 100ms, 3s, [&] { return client.peer_closed(20ms); }));
        }
        auto response = read_response(client);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        if (c.status == 408) {
            EXPECT_EQ(header_value(response->head, "connection"), "close");
            EXPECT_TRUE(client.peer_closed(3s));
            EXPECT_GE(clock.now() - started, c.cut_after);
            EXPECT_LT(clock.now() - started, c.cut_after + 300ms);
        }
    }
    EXPECT_EQ(errors.texts(), std::vector<std::string>{});
}

// A client that reads nothing of a large answer is let go after the idle time-out, and the
// answer's memory with it.
TEST(ServerHttp1, ClientNotReadingALargeAnswerIsDisconnected) {
    // The close cannot be seen from a client that reads nothing: the connections' ends are
    // counted instead.
    struct Ends final : ConnectionObserver {
        void connection_closed() noexcept override {
            if (Flag* flag = closed.load()) flag->set();
        }
        std::atomic<Flag*> closed{nullptr};
    };
    static Ends ends;  // told of the ends of the connections it was told of the opening of
    Flag closed;       // outlives the server, and with it the connection
    ends.closed = &closed;
    observe_connections(&ends);
    constexpr std::size_t ANSWER = 64 << 20;
    detail::ManualClock clock;
    ServerLimits limits;
    limits.idle_timeout = 300ms;
    RunningServer server(big_answer_handler(ANSWER), limits);
    const std::size_t at_start = resident_bytes();
    ResidentPeak peak;
    RawClient client(server.port(), 5s);
    ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Not a byte read: the server closes after the idle time-out, and the answer is freed.
    const auto closed_after = advance_until(clock, 100ms, 10s, [&] { return closed.wait_for(50ms); });
    observe_connections(nullptr);
    ASSERT_TRUE(closed_after);
    EXPECT_GE(*closed_after, limits.idle_timeout);
    if (PLAIN_ALLOCATOR) {
        // Its answer goes with the rest of it, by the time its loop has nothing left to do.
        ASSERT_TRUE(server.wait_idle());
        const std::size_t after = resident_bytes();
        EXPECT_GT(peak.peak(), at_start + ANSWER / 2);
        EXPECT_LT(after, at_start + ANSWER / 4) << "start " << at_start << ", peak " << peak.peak();
    }
    EXPECT_LT(client.receive_until_close().size(), ANSWER);  // what the socket buffers held, then the end
}

}  // namespace
}  // namespace gatrix::http::server_test
