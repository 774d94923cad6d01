// The request side of the outgoing client: what reaches the server, the response head, and the
// failures before a response exists.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_test_support.hpp"
#include "http/client.hpp"

namespace gatrix::http {
namespace {

using namespace client_test;
using namespace std::chrono_literals;

// A missing header becomes an ordinary text, so a comparison fails with a readable "<absent>" and
// needs no separate check for presence.
std::string field(const ReceivedRequest& request, std::string_view name) {
    return request.header(name).value_or("<absent>");
}

TEST(HttpClient, PostSendsBodyHeadersAndHost) {
    // A body too large for the socket to take at once arrives whole too.
    std::string large(8 << 20, '\0');
    // The term i * 7 walks through the alphabet ("aho..." at the start) and repeats every 26
    // bytes. Adding i / 4096 shifts the letters by one more at each 4096-byte boundary, which
    // helps to show up lost or swapped blocks.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    for (const std::string& body : {std::string("{\"model\":\"m\",\"messages\":[]}"), large}) {
        SCOPED_TRACE(body.size());
        asio::io_context io;
        // Stays empty if the handler never ran, which is a different failure from a request with
        // wrong contents. The ASSERT after the run checks this before the value is dereferenced.
        std::optional<ReceivedRequest> seen;
        FakeServer server(io, testkit::answer_each([&](const ReceivedRequest& request) {
                              seen = request;
                              return testkit::response(201,
                                                       "X-Request-Id: abc-1\r\nX-Twice: 1\r\nX-Twice: 2\r\n",
                                                       "{\"ok\":true}");
                          }));
        auto client = make_client();
        testkit::run(io, [&]() -> asio::awaitable<void> {
            Headers headers{{"content-type", "application/json"}, {"Authorization", "Bearer k"}};
            auto response = co_await client.post(server.url("/v1/chat/completions?x=1"), headers, body);
            if (!response) {
                ADD_FAILURE() << response.error().message;
                co_return;
            }
            EXPECT_EQ(response->status(), 201u);
            EXPECT_EQ(response->status_text(), "201 Created");
            // The server sends "X-Request-Id" and the lookup uses lower case, so this also checks
            // that names match regardless of case. A missing header gives a null pointer, which
            // the next line tests before using it.
            const Header* id = find_header(response->headers(), "x-request-id");
            EXPECT_TRUE(id && id->value == "abc-1");
            int twice = 0;
            // Each match adds 1. A total of 2 means that the repeated header was kept as two
            // entries and neither merged nor overwritten.
            for (const auto& h : response->headers()) twice += iequals(h.name, "x-twice");
            EXPECT_EQ(twice, 2);
            auto text = co_await response->read_all();
            EXPECT_EQ(text.value_or("<error>"), "{\"ok\":true}");
        });
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->method, "POST");
        EXPECT_EQ(seen->target, "/v1/chat/completions?x=1");
        // The port belongs in the Host value because it is not the default one for http.
        EXPECT_EQ(field(*seen, "host"), fmt::format("127.0.0.1:{}", server.port()));
        EXPECT_EQ(field(*seen, "content-type"), "application/json");
        EXPECT_EQ(field(*seen, "authorization"), "Bearer k");
        // The caller passes no length, so this value comes from the client; for the large body it
        // is 8388608.
        EXPECT_EQ(field(*seen, "content-length"), std::to_string(body.size()));
        EXPECT_TRUE(seen->body == body);  // not EXPECT_EQ: it would print megabytes
    }
}

TEST(HttpClient, StatusTextUsesTheStandardReasonPhrase) {
    struct Case {
        std::string reply;
        unsigned status;
        std::string_view text;
    };
    const Case cases[] = {
        {testkit::response(200, "", "a"), 200, "200 OK"},
        {testkit::response(404, "", "not found"), 404, "404 Not Found"},
        {testkit::response(500, "", "x"), 500, "500 Internal Server Error"},
        {testkit::response(429, "", ""), 429, "429 Too Many Requests"},
        {testkit::response(299, "", ""), 299, "299"},  // no registered phrase
        // An interim answer comes first and is skipped.
        {"HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" + testkit::response(502, "", "gw"), 502,
         "502 Bad Gateway"},
    };
    // Built in the order of the table, so the index handed to the callback picks the matching row
    // in cases.
    std::vector<std::string> replies;
    for (const Case& c : cases) replies.push_back(c.reply);
    client_test::post_once_per_reply(replies,
                                     [&](std::size_t i, ClientResponse& response) -> asio::awaitable<void> {
                                         SCOPED_TRACE(cases[i].text);
                                         EXPECT_EQ(response.status(), cases[i].status);
                                         EXPECT_EQ(response.status_text(), cases[i].text);
                                         auto body = co_await response.read_all();
                                         // An empty body, as in the 429 and 299 rows, is still a
                                         // value; only a failed read has none.
                                         EXPECT_TRUE(body.has_value());
                                     });
}

TEST(HttpClient, RefusesBadUrlsAndHeadersWithoutConnecting) {
    struct Case {
        std::string url;
        Headers headers;
        // Text that the error message must contain, so that a user can tell which URL or header
        // was refused. The empty URL cannot be searched for, since an empty string is found in any
        // text, so that row looks for "invalid URL" instead.
        std::string_view expected_part;
    };
    asio::io_context io;
    FakeServer server(
        io, testkit::answer_each([](const ReceivedRequest&) { return testkit::response(200, "", ""); }));
    // The last two rows use the address of the running server, so the header is the only reason to
    // refuse them. The value with a line break would otherwise put "Injected: 1" on the wire as a
    // header of its own.
    const Case cases[] = {
        {"ftp://127.0.0.1/x", {}, "ftp://127.0.0.1/x"},
        {"not a url", {}, "not a url"},
        {"", {}, "invalid URL"},
        {"http:///path", {}, "http:///path"},
        {"http://127.0.0.1:99999/", {}, "http://127.0.0.1:99999/"},
        {server.url("/"), {{"x-evil", "a\r\nInjected: 1"}}, "x-evil"},
        {server.url("/"), {{"bad name", "v"}}, "bad name"},
    };
    auto client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        testkit::run(io, [&]() -> asio::awaitable<void> {
            auto response = co_await client.post(c.url, c.headers, "");
            if (response) {
                ADD_FAILURE() << "request was sent";
                co_return;
            }
            EXPECT_NE(response.error().message.find(c.expected_part), std::string::npos)
                << response.error().message;
            // Callers can tell a time-out from other failures by this flag, so a refusal must
            // leave it unset.
            EXPECT_FALSE(response.error().timed_out);
        });
    }
    // One server serves the whole table, so zero means that neither of the rows with a reachable
    // address opened a connection.
    EXPECT_EQ(server.accepted(), 0u);
}

TEST(HttpClient, ClosedPortFailsAtOnceNamingUrlAndCause) {
    asio::io_context io;
    auto client = make_client();
    const std::string url = testkit::closed_url("/x");
    testkit::run(io, [&]() -> asio::awaitable<void> {
        auto response = co_await client.post(url, {}, "{}");
        if (response) {
            ADD_FAILURE() << "a closed port answered";
            co_return;
        }
        // A refused connection has to be reported as such: the flag stays unset and the message
        // names both the URL and the cause.
        EXPECT_FALSE(response.error().timed_out);
        EXPECT_NE(response.error().message.find(url), std::string::npos) << response.error().message;
        EXPECT_NE(response.error().message.find("refused"), std::string::npos) << response.error().message;
    });
}

TEST(HttpClient, SilentServerFailsWithTimeOut) {
    asio::io_context io;
    bool client_closed = false;
    FakeServer server(io, [&](ServerConn& conn) -> asio::awaitable<void> {
        co_await conn.read_request();
        // Reads the request, answers nothing and then waits. The result is true if the client
        // closes the connection within 5 s and false if the limit passes first.
        client_closed = co_await conn.wait_closed(5s);
    });
    // The client's limit of 1 s is well below the server's 5 s, so it is the client that gives up
    // first.
    auto client = make_client(1s);
    testkit::run(io, [&]() -> asio::awaitable<void> {
        auto response = co_await client.post(server.url("/slow"), {}, "{}");
        if (response) {
            ADD_FAILURE() << "a silent server answered";
            co_return;
        }
        EXPECT_TRUE(response.error().timed_out);
        EXPECT_NE(response.error().message.find("timed out after 1s"), std::string::npos)
            << response.error().message;
        EXPECT_NE(response.error().message.find(server.url("/slow")), std::string::npos);
        // Give the server a moment to see the connection go away.
        asio::steady_timer settle(co_await asio::this_coro::executor, 200ms);
        // The server's coroutine runs on this same event loop, and client_closed is set only once
        // it has had a turn after the client let go.
        co_await settle.async_wait(asio::use_awaitable);
    });
    EXPECT_TRUE(client_closed);
}

TEST(HttpClient, ServerClosingWithoutAnswerOnNewConnectionIsNotRetried) {
    asio::io_context io;
    // The handler returns after one request, which closes the connection without an answer.
    FakeServer server(io, [](ServerConn& conn) -> asio::awaitable<void> { co_await conn.read_request(); });
    auto client = make_client();
    testkit::run(io, [&]() -> asio::awaitable<void> {
        auto response = co_await client.post(server.url("/"), {}, "{}");
        if (response) {
            ADD_FAILURE() << "no answer was sent";
            co_return;
        }
        EXPECT_FALSE(response.error().timed_out);
        EXPECT_NE(response.error().message.find("closed"), std::string::npos) << response.error().message;
    });
    // The counterpart of StaleConnectionIsRetriedOnceOnANewOne: there the lost connection had been
    // used before and the request was sent again, here it was new, so the failure goes to the
    // caller and a second connection must not appear.
    EXPECT_EQ(server.accepted(), 1u);
}

// A caller that is cancelled (its client left) ends the exchange at once, whether it waits for
// the head or for the body.
TEST(HttpClient, CancelledCallerClosesTheConnectionAtOnce) {
    for (const bool during_body : {false, true}) {
        SCOPED_TRACE(during_body ? "during the body" : "during the head");
        asio::io_context io(1);
        bool client_closed = false;
        FakeServer server(io, [&](ServerConn& conn) -> asio::awaitable<void> {
            co_await conn.read_request();
            // The header promises 100 bytes and 5 follow, so the client's first next_chunk returns
            // "first" and the second one has to wait for the missing 95.
            if (during_body) co_await conn.write("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nfirst");
            client_closed = co_await conn.wait_closed(5s);
        });
        auto client = make_client();
        asio::cancellation_signal cancel;
        bool call_ended = false;
        // The coroutine reaches its captures through this lambda object, so the object has to live
        // until the coroutine ends. It is therefore declared outside the coroutine that spawns it.
        auto call = [&]() -> asio::awaitable<void> {
            auto response = co_await client.post(server.url("/"), {}, "{}");
            if (response) {
                auto piece = co_await response->next_chunk();  // "first"
                if (piece) co_await response->next_chunk();    // waits for the rest
            }
            // Reached only if the cancelled await returns normally; an exception would skip this
            // line and fail the test.
            call_ended = true;
        };
        testkit::run(io, [&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(executor, call(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
            asio::steady_timer wait(executor, 200ms);
            co_await wait.async_wait(asio::use_awaitable);
            // After 200 ms the call must still be waiting, otherwise the cancellation below would
            // have nothing to interrupt.
            EXPECT_FALSE(call_ended);
            // Coroutines started with co_spawn react to terminal cancellation by default, but not
            // to the milder types, so the type matters here.
            cancel.emit(asio::cancellation_type::terminal);
            // The call gets 300 ms to end and the server the same time to notice. That is far less
            // than the server's 5 s limit, so an exchange that merely ran out of time would not
            // pass.
            wait.expires_after(300ms);
            co_await wait.async_wait(asio::use_awaitable);
        });
        EXPECT_TRUE(call_ended);
        EXPECT_TRUE(client_closed);
    }
}

}  // namespace
}  // namespace gatrix::http
