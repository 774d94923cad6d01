// HTTP/2 connection behaviour, driven with frames written by hand.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <map>

#include "http/server_connection.hpp"
#include "server_test_support.hpp"
#include "testkit/log_capture.hpp"

namespace gatrix::http::server_test {
namespace {

using testkit::LogCapture;
using namespace std::chrono_literals;

// Plays HTTP/2 clients that write raw bytes and judges the server by the frames that come back.
// Connections open with the preface and a SETTINGS frame, after which get() adds requests on odd,
// growing stream ids. Replies run through read_until, whose predicate both records a frame and
// decides when to stop; Bodies is the usual recorder. In the streaming tests a GateState is shared
// with the source on the server: the test sets release to let the second piece out and watches
// destroyed to learn that the source is gone. Log capture is set up before the server starts, so
// its lines cover the whole run.
constexpr uint32_t NO_ERROR = 0x0;
constexpr uint32_t PROTOCOL_ERROR = 0x1;
constexpr uint32_t INTERNAL_ERROR = 0x2;
constexpr uint32_t REFUSED_STREAM = 0x7;
constexpr uint32_t CANCEL = 0x8;
constexpr uint32_t ENHANCE_YOUR_CALM = 0xb;

std::string open_connection() {
    return std::string(h2::PREFACE) + h2::frame(h2::SETTINGS, 0, 0, "");
}

// A whole request in one frame: END_HEADERS means that no CONTINUATION follows, END_STREAM that
// there is no body. The caller picks the id, which has to be odd and above those already used on
// the connection.
std::string get(uint32_t stream, std::string_view path) {
    return h2::frame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, stream, h2::get_headers(path));
}

// Reads frames until `done` says so; false when the connection ends first.
bool read_until(RawClient& client, const std::function<bool(const h2::Frame&)>& done) {
    // The frame that satisfies `done` is consumed, so a later call starts with the one after it.
    // Predicates see every frame on the way, which is why they can record as well as test.
    while (auto f = h2::read_frame(client))
        if (done(*f)) return true;
    return false;
}

// The DATA of each stream, and which streams ended, as far as read.
struct Bodies {
    std::map<uint32_t, std::string> data;
    // Looking up a stream with [] adds a false entry, so the size of this map is not the number of
    // ended streams; count the true values instead.
    std::map<uint32_t, bool> ended;
    void take(const h2::Frame& f) {
        if (f.type != h2::DATA) return;
        data[f.stream] += f.payload;
        // Only END_STREAM on a DATA frame counts. A stream that is reset stays false here, which
        // tests use to tell a cut body from a complete one.
        if (f.flags & h2::END_STREAM) ended[f.stream] = true;
    }
    // A predicate for read_until: records every frame, true once `stream` has ended.
    std::function<bool(const h2::Frame&)> until_ended(uint32_t stream) {
        // The predicate keeps a pointer to this object, so the Bodies must outlive it. take() runs
        // before the check, so the payload of the closing frame is in `data` when reading stops.
        return [this, stream](const h2::Frame& f) {
            take(f);
            return ended[stream];
        };
    }
};

// Serves one connection on a single-threaded io_context over a socket pair whose client end has
// already sent `bytes` and half-closed. True when the connection ended within `limit`.
bool serve_then_client_leaves(std::string_view bytes, std::chrono::milliseconds limit) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    const bool sent = ::send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    ::shutdown(fds[1], SHUT_WR);
    boost::asio::io_context io;
    detail::Socket socket(io.get_executor());
    socket.assign(boost::asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]);
    auto context = std::make_shared<const detail::ServerContext>(detail::ServerContext{echo_handler(), {}});
    bool ended = false;
    boost::asio::co_spawn(socket.get_executor(), detail::serve_connection(std::move(socket), context),
                          [&ended](std::exception_ptr) { ended = true; });
    io.run_for(limit);
    ::close(fds[1]);
    return sent && ended;
}

// A client that sends its last frames and leaves at once ends the connection while the server
// still writes: the writer, cancelled because the reader has ended, has not failed.
TEST(ServerHttp2, ClientLeavingAtOnceIsNoError) {
    LogCapture errors("error");
    const std::string cases[] = {
        open_connection(),
        open_connection() + get(1, "/once"),
        open_connection() + get(1, "/a") + get(3, "/b") + h2::rst_stream(3, CANCEL),
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(serve_then_client_leaves(cases[i], 5s));
    }
    EXPECT_EQ(errors.texts(), std::vector<std::string>{});
}

TEST(ServerHttp2, RapidResetGetsGoawayWhileOccasionalResetsDoNot) {
    struct Case {
        int resets;
        bool goaway;
    };
    for (const Case c : {Case{10, false}, Case{400, true}}) {
        SCOPED_TRACE(c.resets);
        LogCapture warnings("warn");
        RunningServer server(echo_handler());
        RawClient client(server.port());
        std::string out = open_connection();
        uint32_t id = 1;
        for (int i = 0; i < c.resets; ++i, id += 2) out += get(id, "/r") + h2::rst_stream(id, CANCEL);
        out += get(id, "/ok");
        ASSERT_TRUE(client.send(out));
        Bodies bodies;
        std::optional<uint32_t> goaway;
        read_until(client, [&](const h2::Frame& f) {
            if (f.type == h2::GOAWAY) goaway = h2::error_code_of(f);
            bodies.take(f);
            return goaway || bodies.ended[id];
        });
        if (c.goaway) {
            EXPECT_EQ(goaway, ENHANCE_YOUR_CALM);
            EXPECT_FALSE(bodies.ended[id]);
            EXPECT_TRUE(client.peer_closed(3s));
            // One WARN line for the connection, naming the cause.
            const auto lines = warnings.texts();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with("gatrix::http: HTTP/2 connection from client 127.0.0.1:"))
                << lines[0];
            EXPECT_TRUE(lines[0].ends_with(" ended: ENHANCE_YOUR_CALM (streams reset too fast)")) << lines[0];
        } else {
            EXPECT_EQ(goaway, std::nullopt);
            EXPECT_EQ(bodies.data[id], "GET /ok target=/ok size=0 too_large=0 x-test=");
            EXPECT_EQ(warnings.texts(), std::vector<std::string>{});
        }
    }
}

// Heap in use, all threads' arenas together. Sanitizer runtimes replace malloc and report none.
std::size_t heap_in_use() {
    return ::mallinfo2().uordblks;
}

TEST(ServerHttp2, AnIdleConnectionKeepsNoReadBufferOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtime keeps its own heap";
#endif
    RunningServer server(echo_handler());
    const auto open_idle = [&] {
        auto client = std::make_unique<RawClient>(server.port());
        EXPECT_TRUE(client->send(open_connection() + get(1, "/idle")));
        Bodies bodies;
        EXPECT_TRUE(read_until(*client, bodies.until_ended(1)));
        return client;
    };
    auto warm = open_idle();  // the threads' first connection sets up what they keep for all
    ASSERT_TRUE(server.wait_idle());
    constexpr std::size_t COUNT = 200;
    const std::size_t before = heap_in_use();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (std::size_t i = 0; i < COUNT; ++i) idle.push_back(open_idle());
    ASSERT_TRUE(server.wait_idle());  // the answers' last steps run after their bytes are out
    const double per_connection = double(heap_in_use() - before) / COUNT;
    // About 35 KiB, of which nghttp2's session takes 26 KiB (its frame buffer alone 16 KiB); a
    // read buffer of the connection's own would add 16 KiB more.
    EXPECT_LT(per_connection, 44 * 1024.0);
    RecordProperty("heap_bytes_per_idle_connection", std::to_string(std::lround(per_connection)));
}

TEST(ServerHttp2, StreamsAreServedSideBySide) {
    auto gate = std::make_shared<GateState>();
    RunningServer server(streaming_handler([gate] { return gated_source(gate, "first|", "second|", 10s); }));
    RawClient client(server.port());
    ASSERT_TRUE(client.send(open_connection() + get(1, "/stream") + get(3, "/quick")));
    Bodies bodies;
    // Stream 3 ends while stream 1 still waits for its source.
    ASSERT_TRUE(read_until(client, bodies.until_ended(3)));
    EXPECT_FALSE(bodies.ended[1]);
    EXPECT_EQ(bodies.data[3], "GET /quick target=/quick size=0 too_large=0 x-test=");
    gate->release.set();
    ASSERT_TRUE(read_until(client, bodies.until_ended(1)));
    EXPECT_EQ(bodies.data[1], "first|second|");
    EXPECT_TRUE(gate->released_before_second);
}

TEST(ServerHttp2, ClientEndingAStreamDestroysItsSourceAtOnce) {
    enum class End { ResetStream, CloseConnection };
    for (End how : {End::ResetStream, End::CloseConnection}) {
        SCOPED_TRACE(how == End::ResetStream ? "reset stream" : "close connection");
        auto gate = std::make_shared<GateState>();
        RunningServer server(
            streaming_handler([gate] { return gated_source(gate, "first", "second", 30s); }));
        RawClient client(server.port());
        ASSERT_TRUE(client.send(open_connection() + get(1, "/stream")));
        Bodies bodies;
        ASSERT_TRUE(read_until(client, [&](const h2::Frame& f) {
            bodies.take(f);
            return bodies.data[1] == "first";
        }));
        EXPECT_FALSE(gate->destroyed);
        if (how == End::ResetStream) {
            ASSERT_TRUE(client.send(h2::rst_stream(1, CANCEL)));
            EXPECT_TRUE(gate->destroyed.wait_for(3s));
            // The connection itself goes on.
            ASSERT_TRUE(client.send(get(3, "/next")));
            ASSERT_TRUE(read_until(client, bodies.until_ended(3)));
            EXPECT_EQ(bodies.data[3], "GET /next target=/next size=0 too_large=0 x-test=");
        } else {
            client.close();
            EXPECT_TRUE(gate->destroyed.wait_for(3s));
        }
        EXPECT_FALSE(gate->released_before_second);
    }
}

TEST(ServerHttp2, SourceErrorResetsTheStream) {
    auto gate = std::make_shared<GateState>();
    RunningServer server(streaming_handler([gate] { return failing_source(gate, "partial"); }));
    RawClient client(server.port());
    ASSERT_TRUE(client.send(open_connection() + get(1, "/stream")));
    Bodies bodies;
    std::optional<uint32_t> reset;
    ASSERT_TRUE(read_until(client, [&](const h2::Frame& f) {
        bodies.take(f);
        if (f.type == h2::RST_STREAM && f.stream == 1) reset = h2::error_code_of(f);
        return reset.has_value();
    }));
    EXPECT_EQ(reset, INTERNAL_ERROR);
    EXPECT_EQ(bodies.data[1], "partial");
    EXPECT_FALSE(bodies.ended[1]);
    EXPECT_TRUE(gate->destroyed.wait_for(3s));
}

TEST(ServerHttp2, StreamsBeyondTheConcurrencyLimitAreRefused) {
    ServerLimits limits;
    limits.max_concurrent_streams = 2;
    auto gate = std::make_shared<GateState>();
    RunningServer server(streaming_handler([gate] { return gated_source(gate, "a", "b", 10s); }), limits);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(open_connection() + get(1, "/stream") + get(3, "/stream") + get(5, "/stream")));
    std::optional<uint32_t> advertised;
    std::optional<uint32_t> refused;
    ASSERT_TRUE(read_until(client, [&](const h2::Frame& f) {
        if (f.type == h2::SETTINGS && !(f.flags & h2::ACK)) {
            for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
                const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(f.payload[at + i]); };
                if ((byte(0) << 8 | byte(1)) == 0x3)
                    advertised =
                        uint32_t{byte(2)} << 24 | uint32_t{byte(3)} << 16 | uint32_t{byte(4)} << 8 | byte(5);
            }
        }
        if (f.type == h2::RST_STREAM && f.stream == 5) refused = h2::error_code_of(f);
        return refused.has_value();
    }));
    EXPECT_EQ(advertised, 2u);
    EXPECT_EQ(refused, REFUSED_STREAM);
    gate->release.set();
}

// Once the client has acknowledged the limit, nghttp2 alone would answer one stream too many
// with a GOAWAY that ends every stream in flight; only the excess stream is refused.
TEST(ServerHttp2, StreamBeyondTheAcknowledgedLimitIsRefusedAlone) {
    ServerLimits limits;
    ASSERT_EQ(limits.max_concurrent_streams, 128u);
    auto gate = std::make_shared<GateState>();
    RunningServer server(streaming_handler([gate] { return gated_source(gate, "a", "b", 10s); }), limits);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(open_connection()));
    ASSERT_TRUE(read_until(
        client, [](const h2::Frame& f) { return f.type == h2::SETTINGS && !(f.flags & h2::ACK); }));
    std::string out = h2::frame(h2::SETTINGS, h2::ACK, 0, "");
    const uint32_t last = 2 * 128 + 1;  // the 129th stream
    for (uint32_t id = 1; id <= last; id += 2) out += get(id, "/stream");
    ASSERT_TRUE(client.send(out));

    Bodies bodies;
    std::map<uint32_t, uint32_t> resets;
    std::optional<uint32_t> goaway;
    const auto record = [&](const h2::Frame& f) {
        bodies.take(f);
        if (f.type == h2::RST_STREAM) resets[f.stream] = h2::error_code_of(f);
        if (f.type == h2::GOAWAY) goaway = h2::error_code_of(f);
    };
    ASSERT_TRUE(read_until(client, [&](const h2::Frame& f) {
        record(f);
        return resets.contains(last) || goaway;
    }));
    EXPECT_EQ(goaway, std::nullopt);
    EXPECT_EQ(resets, (std::map<uint32_t, uint32_t>{{last, REFUSED_STREAM}}));

    gate->release.set();
    ASSERT_TRUE(read_until(client, [&](const h2::Frame& f) {
        record(f);
        std::size_t ended = 0;
        for (const auto& [id, done] : bodies.ended) ended += done ? 1 : 0;
        return ended == 128 || goaway;
    }));
    EXPECT_EQ(goaway, std::nullopt);
    for (uint32_t id = 1; id < last; id += 2) EXPECT_EQ(bodies.data[id], "ab") << id;
}

// Stream ids only grow: HEADERS on an id already passed, whether once used or skipped, ends the
// connection with PROTOCOL_ERROR.
TEST(ServerHttp2, HeadersOnALowerStreamIdAreAConnectionError) {
    LogCapture warnings("warn");
    RunningServer server(echo_handler());
    for (uint32_t lower : {1u, 3u}) {
        SCOPED_TRACE(lower);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(open_connection() + get(1, "/one") + get(5, "/five")));
        Bodies bodies;
        ASSERT_TRUE(read_until(client, [&](const h2::Frame& f) {
            bodies.take(f);
            return bodies.ended[1] && bodies.ended[5];
        }));
        ASSERT_TRUE(client.send(get(lower, "/again")));
        std::optional<uint32_t> goaway;
        read_until(client, [&](const h2::Frame& f) {
            bodies.take(f);
            if (f.type == h2::GOAWAY) goaway = h2::error_code_of(f);
            return goaway.has_value();
        });
        EXPECT_EQ(goaway, PROTOCOL_ERROR);
        EXPECT_EQ(bodies.data[lower].find("/again"), std::string::npos);  // never answered
        EXPECT_TRUE(client.peer_closed(3s));
    }
    // One WARN line per connection.
    const auto lines = warnings.texts();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines)
        EXPECT_TRUE(line.ends_with(" ended: PROTOCOL_ERROR (HEADERS on a stream id already passed)")) << line;
}

TEST(ServerHttp2, BrokenFramesEndTheConnectionAndServingGoesOn) {
    RunningServer server(echo_handler());
    // In HPACK 0xff begins an index that continues in the next byte, and each further 0xff asks
    // for one more, so the number never ends. A SETTINGS payload must be a multiple of 6 bytes
    // long; "abc" is 3.
    const std::string cases[] = {
        // A DATA frame on stream 0.
        open_connection() + h2::frame(h2::DATA, 0, 0, "xyz"),
        // HEADERS whose block is not HPACK.
        open_connection() + h2::frame(h2::HEADERS, h2::END_HEADERS, 1, std::string(10, '\xff')),
        // A SETTINGS frame of a length no SETTINGS frame can have.
        open_connection() + h2::frame(h2::SETTINGS, 0, 0, "abc"),
    };
    for (const auto& bytes : cases) {
        RawClient client(server.port());
        ASSERT_TRUE(client.send(bytes));
        std::optional<uint32_t> goaway;
        read_until(client, [&](const h2::Frame& f) {
            if (f.type == h2::GOAWAY) goaway = h2::error_code_of(f);
            return goaway.has_value();
        });
        // Needed before the comparison: an empty optional is unequal to every value, so without
        // this a missing GOAWAY would pass as a proper error code.
        ASSERT_TRUE(goaway.has_value());
        EXPECT_NE(goaway, NO_ERROR);
        EXPECT_TRUE(client.peer_closed(3s));
    }
    RawClient after(server.port());
    ASSERT_TRUE(after.send(open_connection() + get(1, "/ok")));
    Bodies bodies;
    ASSERT_TRUE(read_until(after, bodies.until_ended(1)));
    EXPECT_EQ(bodies.data[1], "GET /ok target=/ok size=0 too_large=0 x-test=");
}

TEST(ServerHttp2, IdleConnectionIsClosed) {
    LogCapture errors("error");
    detail::ManualClock clock;
    ServerLimits limits;
    limits.idle_timeout = 200ms;
    RunningServer server(echo_handler(), limits);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(open_connection() + get(1, "/once")));
    Bodies bodies;
    ASSERT_TRUE(read_until(client, bodies.until_ended(1)));
    const auto closed_after = advance_until(clock, 50ms, 3s, [&] { return client.peer_closed(20ms); });
    ASSERT_TRUE(closed_after);
    EXPECT_GE(*closed_after, limits.idle_timeout);
    EXPECT_EQ(errors.texts(), std::vector<std::string>{});
}

// A request the client never finishes holds the connection for one idle time-out; an answer
// that takes longer than that is still waited for.
TEST(ServerHttp2, UnfinishedRequestIsCutButSlowAnswersAreNot) {
    LogCapture errors("error");
    detail::ManualClock clock;
    ServerLimits limits;
    limits.idle_timeout = 300ms;
    Flag slow_started;
    Flag slow_answers;
    Handler slow_echo = [&, echo = echo_handler()](Request r) -> boost::asio::awaitable<Response> {
        if (r.path == "/slow") {
            slow_started.set();
            co_await slow_answers.async_wait_for(5s);
        }
        Response echoed = co_await echo(std::move(r));
        co_return echoed;
    };
    RunningServer server(slow_echo, limits);
    const auto closes_after = [&](RawClient& client) {
        return advance_until(clock, 50ms, 3s, [&] { return client.peer_closed(20ms); });
    };

    RawClient unfinished(server.port());
    ASSERT_TRUE(unfinished.send(open_connection() +
                                h2::frame(h2::HEADERS, h2::END_HEADERS, 1, h2::get_headers("/never-ends"))));
    ASSERT_TRUE(server.wait_idle());
    const auto cut_after = closes_after(unfinished);
    ASSERT_TRUE(cut_after);
    EXPECT_GE(*cut_after, limits.idle_timeout);

    RawClient waiting(server.port());
    ASSERT_TRUE(waiting.send(open_connection() + get(1, "/slow")));
    ASSERT_TRUE(slow_started.wait_for(3s));
    // An answer that takes more than three idle time-outs.
    for (int step = 0; step < 20; ++step) {
        clock.advance(50ms);
        ASSERT_TRUE(server.wait_idle());
    }
    EXPECT_FALSE(waiting.peer_closed(20ms));
    slow_answers.set();
    Bodies bodies;
    ASSERT_TRUE(read_until(waiting, bodies.until_ended(1)));
    EXPECT_EQ(bodies.data[1], "GET /slow target=/slow size=0 too_large=0 x-test=");
    // And then the idle time-out applies again.
    const auto closed_after = closes_after(waiting);
    ASSERT_TRUE(closed_after);
    EXPECT_GE(*closed_after, limits.idle_timeout);
    EXPECT_EQ(errors.texts(), std::vector<std::string>{});
}

// A client that opens no flow-control window, however busy it keeps the connection with
// PINGs, holds an answer for one idle time-out: then the stream is reset and its answer freed.
TEST(ServerHttp2, StreamWhoseWindowStaysClosedIsReset) {
    constexpr std::size_t ANSWER = 64 << 20;
    constexpr uint8_t PING = 6;
    auto gate = std::make_shared<GateState>();
    const Handler big = big_answer_handler(ANSWER);
    const Handler streamed = streaming_handler([gate] { return gated_source(gate, "first", "second", 30s); });
    Handler handler = [big, streamed](Request r) -> boost::asio::awaitable<Response> {
        const Handler& chosen = r.path == "/big" ? big : streamed;
        Response response = co_await chosen(std::move(r));
        co_return response;
    };
    detail::ManualClock clock;
    ServerLimits limits;
    limits.idle_timeout = 300ms;
    RunningServer server(handler, limits);
    for (const char* path : {"/big", "/stream"}) {
        SCOPED_TRACE(path);
        const std::size_t at_start = resident_bytes();
        const auto started = clock.now();
        ResidentPeak peak;
        RawClient client(server.port());
        // SETTINGS_INITIAL_WINDOW_SIZE = 0: no DATA may be sent on any stream.
        const std::string zero_window("\x00\x04\x00\x00\x00\x00", 6);
        ASSERT_TRUE(client.send(std::string(h2::PREFACE) + h2::frame(h2::SETTINGS, 0, 0, zero_window) +
                                get(1, path)));
        std::optional<uint32_t> reset;
        std::size_t data_bytes = 0;
        while (!reset && clock.now() - started < 5s) {
            ASSERT_TRUE(client.send(h2::frame(PING, 0, 0, std::string(8, 'p'))));
            read_until(client, [&](const h2::Frame& f) {
                if (f.type == h2::DATA) data_bytes += f.payload.size();
                if (f.type == h2::RST_STREAM && f.stream == 1) reset = h2::error_code_of(f);
                return reset || f.type == PING;  // the PING's answer
            });
            clock.advance(50ms);
        }
        EXPECT_EQ(reset, CANCEL);
        EXPECT_GE(clock.now() - started, limits.idle_timeout);
        EXPECT_EQ(data_bytes, 0u);
        if (std::string_view(path) == "/big") {
            if (!PLAIN_ALLOCATOR) continue;
            // The answer goes with its stream, by the time the loop has nothing left to do.
            ASSERT_TRUE(server.wait_idle());
            const std::size_t after = resident_bytes();
            EXPECT_GT(peak.peak(), at_start + ANSWER / 2);
            EXPECT_LT(after, at_start + ANSWER / 4) << "start " << at_start << ", peak " << peak.peak();
        } else {
            EXPECT_TRUE(gate->destroyed.wait_for(3s));
        }
    }
}

// A request body that stalls, or trickles on past the body time-out, is answered 408 on its
// stream; the connection and its other streams go on.
TEST(ServerHttp2, StalledOrTricklingBodyIsAnswered408) {
    LogCapture errors("error");
    detail::ManualClock clock;
    ServerLimits limits;
    limits.body_stall_timeout = 300ms;
    limits.body_timeout = 1500ms;
    RunningServer server(echo_handler(), limits);
    for (const bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "trickles" : "stops");
        RawClient client(server.port());
        std::string post = h2::get_headers("/upload");
        post[0] = static_cast<char>(0x83);  // :method POST
        ASSERT_TRUE(client.send(open_connection() + h2::frame(h2::HEADERS, h2::END_HEADERS, 1, post) +
                                h2::frame(h2::DATA, 0, 1, "abc")));
        ASSERT_TRUE(server.wait_idle());
        std::optional<unsigned> status;
        Bodies bodies;
        const auto started = clock.now();
        for (int i = 0; i < 40 && !status; ++i) {
            if (trickle) {
                ASSERT_TRUE(client.send(h2::frame(h2::DATA, 0, 1, "a")));
                ASSERT_TRUE(server.wait_idle());  // read before the time moves on
            }
            clock.advance(100ms);
            client.send(get(3 + 2 * i, "/meanwhile"));
            read_until(client, [&](const h2::Frame& f) {
                bodies.take(f);
                // :status 408 is not in the static table: a literal ":status" (index 8) "408".
                if (f.type == h2::HEADERS && f.stream == 1 && f.payload.find("408") != std::string::npos)
                    status = 408;
                return status || (f.type == h2::DATA && f.stream == static_cast<uint32_t>(3 + 2 * i));
            });
        }
        EXPECT_EQ(status, 408u);
        const auto cut_after = trickle ? limits.body_timeout : limits.body_stall_timeout;
        EXPECT_GE(clock.now() - started, cut_after);
        EXPECT_LT(clock.now() - started, cut_after + 300ms);
        EXPECT_EQ(bodies.data[3], "GET /meanwhile target=/meanwhile size=0 too_large=0 x-test=");
    }
    EXPECT_EQ(errors.texts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace gatrix::http::server_test
