// Reading response bodies: whole, as text, and piece by piece as they arrive.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "client_test_support.hpp"
#include "http/client.hpp"
#include "http/client_charset.hpp"
#include "http/deadline.hpp"

namespace gatrix::http {
namespace {

using namespace client_test;
using namespace std::chrono_literals;

// The order of precedence is byte order mark, then charset, then UTF-8. Undecodable input does not
// fail: it yields U+FFFD, and the text around it is kept.
TEST(HttpClientBody, DecodesTextByByteOrderMarkThenCharset) {
    struct Case {
        std::string_view name;
        std::string body;
        std::string_view content_type;
        std::string expected;
    };
    // Bodies holding NUL bytes are given with their length, because a literal alone would end at
    // the first NUL. "a\xFF" and "b" are separate literals because b is a hex digit and would be
    // read as part of the escape. In the odd UTF-16 row the mark and h take four bytes, and the
    // lone fifth becomes U+FFFD.
    const Case cases[] = {
        {"no charset means UTF-8", "caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
        {"no content type", "plain", "", "plain"},
        {"latin-1", "caf\xE9", "text/plain; charset=iso-8859-1", "caf\xC3\xA9"},
        {"quoted, upper case", "caf\xE9", "text/plain;CHARSET=\"ISO-8859-1\"", "caf\xC3\xA9"},
        {"windows-1252 euro", "\x80", "text/plain; charset=windows-1252", "\xE2\x82\xAC"},
        {"UTF-16LE BOM", std::string("\xFF\xFEh\0\xE9\0", 6), "text/plain", "h\xC3\xA9"},
        {"UTF-16BE BOM beats a charset", std::string("\xFE\xFF\0h\0\xE9", 6),
         "text/plain; charset=iso-8859-1", "h\xC3\xA9"},
        {"UTF-8 BOM is dropped", "\xEF\xBB\xBFok", "text/plain; charset=iso-8859-1", "ok"},
        {"invalid UTF-8 becomes U+FFFD",
         "a\xFF"
         "b",
         "text/plain; charset=utf-8",
         "a\xEF\xBF\xBD"
         "b"},
        {"odd UTF-16 tail becomes U+FFFD", std::string("\xFF\xFEh\0!", 5), "", "h\xEF\xBF\xBD"},
        {"unknown charset reads as UTF-8", "caf\xC3\xA9", "text/plain; charset=x-no-such-set", "caf\xC3\xA9"},
        {"unassigned byte of a code page becomes U+FFFD", "a\xAE", "text/plain; charset=iso-8859-7",
         "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client_detail::decode_body_text(c.body, c.content_type), c.expected);
    }
}

// Goes through a real exchange, so the charset has to come from the response's own Content-Type
// header. The statuses are 404 and 500, which shows that the body of an error reply can be read
// like any other.
TEST(HttpClientBody, ReadTextDecodesWhatTheServerSent) {
    struct Case {
        std::string_view name;
        std::string reply;
        std::string expected;
    };
    const Case cases[] = {
        {"latin-1", testkit::response(404, "Content-Type: text/plain; charset=iso-8859-1\r\n", "d\xE9j\xE0"),
         "d\xC3\xA9j\xC3\xA0"},
        {"UTF-16LE with BOM",
         testkit::response(500, "Content-Type: text/plain\r\n", std::string("\xFF\xFEo\0k\0", 6)), "ok"},
    };
    // The replies keep the order of the table, since the callback below uses its index to find the
    // row it belongs to.
    std::vector<std::string> replies;
    for (const Case& c : cases) replies.push_back(c.reply);
    client_test::post_once_per_reply(replies,
                                     [&](std::size_t i, ClientResponse& response) -> asio::awaitable<void> {
                                         SCOPED_TRACE(cases[i].name);
                                         auto text = co_await response.read_text();
                                         // A failed read becomes "<error>", which matches no row,
                                         // so the comparison fails without touching a missing
                                         // value.
                                         EXPECT_EQ(text.value_or("<error>"), cases[i].expected);
                                     });
}

// The same body in each framing, read whole, piece by piece, and taking what is already read
// before waiting (the relay's way; only on a context that one thread runs).
TEST(HttpClientBody, EveryFramingReadsCompletely) {
    // The body is 18 + 40000 + 2 = 40020 bytes long.
    const std::string body = "{\"id\":\"x\",\"text\":\"" + std::string(40000, 'a') + "\"}";
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Cuts the body into six chunks: five of 7000 bytes, whose size line reads 1b58, and a last
    // one of 5020 bytes, written as 139c. substr stops at the end of the body, so the last piece
    // needs no special case.
    for (std::size_t at = 0; at < body.size(); at += 7000) {
        std::string piece = body.substr(at, 7000);
        chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    // The chunk of size zero marks the end; without it the client would go on waiting for more.
    chunked += "0\r\n\r\n";
    struct Case {
        std::string_view name;
        std::string reply;
        bool close_after;
    };
    // The last reply has neither a length nor chunks, so only the closing of the connection tells
    // the client that the body is over. Its server must therefore not keep the connection open.
    const Case cases[] = {
        {"content-length", testkit::response(200, "", body), false},
        {"chunked", chunked, false},
        {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, true},
    };
    // Read whole also under a limit the body just fits, which is no failure; one byte less is.
    enum class Mode { Whole, Piecewise, BufferedFirst, WithinLimit, OverLimit };
    for (const auto& c : cases) {
        for (Mode mode :
             {Mode::Whole, Mode::Piecewise, Mode::BufferedFirst, Mode::WithinLimit, Mode::OverLimit}) {
            SCOPED_TRACE(fmt::format("{} mode {}", c.name, static_cast<int>(mode)));
            // Context, server and client are new for every framing and mode, so no connection or
            // buffered data carries over from one combination to the next.
            asio::io_context io(1);
            FakeServer server(io, [&](ServerConn& conn) -> asio::awaitable<void> {
                while (co_await conn.read_request()) {
                    // Returning ends the conversation, which the "until close" reply depends on.
                    // For the other framings the loop waits for a further request on the same
                    // connection.
                    if (!co_await conn.write(c.reply) || c.close_after) co_return;
                }
            });
            auto client = make_client();
            std::size_t taken = 0;
            testkit::run(io, [&]() -> asio::awaitable<void> {
                auto response = co_await client.post(server.url("/"), {}, "");
                // The ASSERT macros contain a plain return, which a coroutine may not use.
                // Failures are therefore recorded with ADD_FAILURE and followed by co_return.
                if (!response) {
                    ADD_FAILURE() << response.error().message;
                    co_return;
                }
                std::string got;
                if (mode == Mode::OverLimit) {
                    // The limit is 40019 bytes for a body of 40020. The branch leaves right after
                    // the check, because the tests for a finished body below do not apply to a
                    // refused one.
                    auto all = co_await response->read_all(body.size() - 1);
                    if (all.has_value())
                        ADD_FAILURE() << "a body over the limit was read";
                    else
                        EXPECT_NE(all.error().message.find(fmt::format("exceeds {} bytes", body.size() - 1)),
                                  std::string::npos)
                            << all.error().message;
                    co_return;
                }
                if (mode == Mode::Whole || mode == Mode::WithinLimit) {
                    auto all = co_await response->read_all(mode == Mode::Whole ? ClientResponse::NO_LIMIT
                                                                               : body.size());
                    got = all.value_or("<error>");
                } else {
                    for (;;) {
                        if (mode == Mode::BufferedFirst) {
                            // Drains what has already arrived without suspending, and goes round
                            // again until nothing is left at hand.
                            if (auto ready = response->take_buffered()) {
                                EXPECT_FALSE(ready->empty());
                                got += *ready;
                                ++taken;
                                continue;
                            }
                            // An empty answer from take_buffered can mean "nothing yet" or
                            // "nothing more". body_ended tells the two apart, so the loop waits
                            // for the network only while there is more to come.
                            if (response->body_ended()) break;
                        }
                        // There are three outcomes: an error, a value holding nothing, which means
                        // the body has ended, and a value holding a piece. Hence the two checks
                        // and the double dereference below.
                        auto piece = co_await response->next_chunk();
                        if (!piece) {
                            ADD_FAILURE() << piece.error().message;
                            co_return;
                        }
                        if (!*piece) break;
                        // The end has a form of its own, so a piece without bytes would carry no
                        // meaning and must not be handed out.
                        EXPECT_FALSE((*piece)->empty());
                        got += **piece;
                    }
                }
                EXPECT_EQ(got.size(), body.size());
                // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 40000
                // characters; the line above reports the sizes.
                EXPECT_TRUE(got == body);
                EXPECT_TRUE(response->body_ended());
                // Reading past the end is allowed and reports the end again instead of an error.
                auto after = co_await response->next_chunk();
                EXPECT_TRUE(after.has_value() && !after->has_value()) << "the body had ended";
            });
            // The first read brings more than the head: some of the body is always at hand.
            if (mode == Mode::BufferedFirst) {
                EXPECT_GT(taken, 0u);
            }
        }
    }
}

// The server sends the second piece only after the client has seen the first, or after three
// seconds. A client that held data back until more came would let the timer run out, and the flag
// would still be false.
TEST(HttpClientBody, ChunksArriveAsTheServerSendsThem) {
    asio::io_context io;
    // The client cancels the timer on seeing the first piece. Client and server share one
    // thread, and the client may see the piece before the server's write has completed, hence
    // the flag beside the timer.
    asio::steady_timer first_seen_timer(io, 3s);
    bool first_seen = false;
    bool server_waited_for_client = false;
    FakeServer server(io, [&](ServerConn& conn) -> asio::awaitable<void> {
        co_await conn.read_request();
        co_await conn.write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
        // The 7 is the length of "data: 1"; the line break after the text belongs to the framing
        // and does not reach the client.
        co_await conn.write("7\r\ndata: 1\r\n");
        // Cancelling the timer completes the wait with an error code. as_tuple returns that code
        // as a value instead of throwing, and it is ignored here because the flag holds the
        // answer.
        if (!first_seen) co_await first_seen_timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // Recorded before the second piece is written, so a later sighting by the client cannot
        // count.
        server_waited_for_client = first_seen;
        co_await conn.write("7\r\ndata: 2\r\n");
        co_await conn.write("0\r\n\r\n");
    });
    auto client = make_client();
    std::vector<std::string> pieces;
    testkit::run(io, [&]() -> asio::awaitable<void> {
        auto response = co_await client.post(server.url("/stream"), {}, "{\"stream\":true}");
        if (!response) {
            ADD_FAILURE() << response.error().message;
            co_return;
        }
        for (;;) {
            auto piece = co_await response->next_chunk();
            if (!piece) {
                ADD_FAILURE() << piece.error().message;
                co_return;
            }
            if (!*piece) break;
            pieces.push_back(**piece);
            first_seen = true;
            // For the second piece the server is no longer waiting, and cancelling again has no
            // effect.
            first_seen_timer.cancel();
        }
    });
    EXPECT_TRUE(server_waited_for_client) << "the first piece was held back until more came";
    EXPECT_EQ(pieces, (std::vector<std::string>{"data: 1", "data: 2"}));
}

// The time-out has to cover the whole body, not just the wait for the next bytes: this server
// keeps sending, so a limit on silence alone would never be reached.
TEST(HttpClientBody, TimeOutCutsAnEndlessBody) {
    for (bool piecewise : {false, true}) {
        SCOPED_TRACE(piecewise ? "piece by piece" : "whole");
        detail::ManualClock clock;  // the client's deadlines read it: the time-out passes when told
        asio::io_context io;
        FakeServer server(io, [](ServerConn& conn) -> asio::awaitable<void> {
            co_await conn.read_request();
            if (!co_await conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) co_return;
            // Sends without a final chunk until a write fails, which happens once the client has
            // dropped the connection. The 5 counts the four letters of "tick" and its newline.
            while (co_await conn.write("5\r\ntick\n\r\n")) {
            }
        });
        auto client = make_client(1s);
        testkit::run(io, [&]() -> asio::awaitable<void> {
            auto response = co_await client.post(server.url("/endless"), {}, "");
            if (!response) {
                ADD_FAILURE() << response.error().message;
                co_return;
            }
            std::optional<HttpError> error;
            std::size_t pieces = 0;
            if (piecewise) {
                for (;;) {
                    auto piece = co_await response->next_chunk();
                    if (!piece) {
                        error = piece.error();
                        break;
                    }
                    if (!*piece) break;
                    // Moves the clock past the one-second limit while the body is in progress.
                    // Pieces may still be delivered before the next read notices, so the check
                    // after the loop asks for at least three.
                    if (++pieces == 3) clock.advance(1s);
                }
                EXPECT_GE(pieces, 3u);
            } else {
                // Passes while the body is being read.
                asio::post(io, [&clock] { clock.advance(1s); });
                // A posted handler does not run inside asio::post itself; it waits until this
                // coroutine suspends, which happens within the read.
                auto all = co_await response->read_all();
                if (!all) error = all.error();
            }
            // Reached when a read reports a normal end, which must not happen: a time-out may not
            // pass for a complete body.
            if (!error) {
                ADD_FAILURE() << "an endless body ended";
                co_return;
            }
            EXPECT_TRUE(error->timed_out);
            EXPECT_NE(error->message.find("timed out"), std::string::npos) << error->message;
            // A failed body stays failed.
            auto again = co_await response->next_chunk();
            EXPECT_FALSE(again.has_value());
        });
    }
}

// A server that closes in the middle of its answer fails the read it cuts off, as cut off, never
// as an answer that ended.
TEST(HttpClientBody, AnAnswerCutOffByTheServerFailsAsCutOff) {
    struct Case {
        std::string_view name;
        std::string reply;
        std::string_view expected;
    };
    // The first reply stops inside a header name, so post itself fails. The second promises 100
    // bytes and brings 10. The third announces a chunk of hexadecimal a, that is 10 bytes, and
    // brings 5. The expected text names the stage that was interrupted.
    const Case cases[] = {
        {"head", "HTTP/1.1 200 OK\r\nContent-Le",
         "reading the response head: connection closed in the middle of the response"},
        {"sized body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
         "reading the response body: connection closed in the middle of the response"},
        {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n01234",
         "reading the response body: connection closed in the middle of the response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io(1);
        FakeServer server(io, [&](ServerConn& conn) -> asio::awaitable<void> {
            // The handler ends after one reply, and the connection closes with the answer
            // incomplete.
            if (co_await conn.read_request()) co_await conn.write(c.reply);
        });
        auto client = make_client();
        testkit::run(io, [&]() -> asio::awaitable<void> {
            auto response = co_await client.post(server.url("/"), {}, "");
            // Takes the message from whichever step failed, post or read_all, so that one
            // comparison serves all rows. If neither fails it stays empty and matches nothing.
            std::string failure;
            if (!response) {
                failure = response.error().message;
            } else {
                auto body = co_await response->read_all(ClientResponse::NO_LIMIT);
                if (body) ADD_FAILURE() << "read whole: " << *body;
                if (!body) failure = body.error().message;
            }
            EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
        });
    }
}

// The reply has one chunk and no final one, so the body is still open when the response is
// dropped. Such a connection cannot serve another request, as the rest of the old body could still
// arrive on it.
TEST(HttpClientBody, DroppingAnUnfinishedResponseClosesTheConnection) {
    asio::io_context io;
    bool closed = false;
    // Its ten seconds are longer than the three the server waits for the close, so the server's
    // result is in before this timer would run out by itself.
    asio::steady_timer server_done(io, 10s);
    FakeServer server(io, [&](ServerConn& conn) -> asio::awaitable<void> {
        co_await conn.read_request();
        co_await conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
        // Stores whether the client's side closed within three seconds; cancelling the timer then
        // lets the client coroutine finish.
        closed = co_await conn.wait_closed(3s);
        server_done.cancel();
    });
    auto client = make_client();
    testkit::run(io, [&]() -> asio::awaitable<void> {
        {
            // The response lives only in this inner block. The client object outlives it, so a
            // close seen by the server comes from dropping the response and not from destroying
            // the client.
            auto response = co_await client.post(server.url("/"), {}, "");
            if (!response) {
                ADD_FAILURE() << response.error().message;
                co_return;
            }
            auto piece = co_await response->next_chunk();
            EXPECT_EQ(piece.value_or(std::nullopt).value_or("<none>"), "first");
        }
        // Keeps the run going until the server has stored its result. Nothing suspends between the
        // end of the block and this wait, so on a single thread the server cannot cancel the timer
        // before it is waited for.
        co_await server_done.async_wait(asio::as_tuple(asio::use_awaitable));
    });
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace gatrix::http
