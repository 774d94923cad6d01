// Keep-alive reuse of outgoing connections.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <thread>

#include "client_test_support.hpp"
#include "http/client.hpp"

namespace gatrix::http {
namespace {

using namespace client_test;
using namespace std::chrono_literals;

// Sends one request and reports whether it succeeded; reads the body only when asked to.
asio::awaitable<bool> post_once(const Client& client, const std::string& url, bool read_body) {
    // ADD_FAILURE marks the test as failed but lets the coroutine go on, so the function still has
    // to return false itself.
    Headers headers{{"content-type", "application/json"}};
    auto response = co_await client.post(url, headers, "{}");
    if (!response) {
        ADD_FAILURE() << response.error().message;
        co_return false;
    }
    // Returning here destroys the response with its body unread. The connection can then be reused
    // only if the answer had no body, as the 204 row and the "body left unread" row show.
    if (!read_body) co_return true;
    auto body = co_await response->read_all();
    if (!body) ADD_FAILURE() << body.error().message;
    co_return body.has_value();
}

TEST(HttpClientPool, ReusesAConnectionOnlyAfterACleanEnd) {
    struct Case {
        std::string_view name;
        std::string reply;
        bool read_body;
        bool server_hangs_up;  // closes the connection after its answer, without saying so
        // Connections the server has accepted after both requests: 1 means the second request
        // reused the first connection, 2 means it needed a new one.
        std::size_t connections;
        // Between the requests the event loop runs a while, so it has taken the news of the
        // server's end before the connection is used again.
        bool pause = false;
        // The server only half-closes and keeps the socket open (a lingering close): a request
        // sent on the connection gets no reset back.
        bool half_close = false;
    };
    const Case cases[] = {
        {"body read, keep-alive", testkit::response(200, "", "{\"a\":1}"), true, false, 1},
        {"empty body, nothing to read", testkit::response(204, "", ""), false, false, 1},
        {"server says close", testkit::response(200, "Connection: close\r\n", "{}"), true, false, 2},
        {"body left unread", testkit::response(200, "", "{\"a\":1}"), false, false, 2},
        {"server drops it while idle", testkit::response(200, "", "{}"), true, true, 2},
        {"server drops it while idle, seen first", testkit::response(200, "", "{}"), true, true, 2, true},
        {"server half-closes it as it answers", testkit::response(200, "", "{}"), true, true, 2, false, true},
        {"server half-closes it while idle, seen first", testkit::response(200, "", "{}"), true, true, 2,
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Event loop, server and client are made anew for each row, so the pool starts empty and
        // accepted() counts this row alone.
        asio::io_context io;
        FakeServer server(io, [&](ServerConn& conn) -> asio::awaitable<void> {
            while (co_await conn.read_request()) {
                if (c.half_close) {
                    // Staying in wait_closed keeps the socket open after the send side is shut
                    // down. Returning at once would close it fully and turn this row into the
                    // server_hangs_up one.
                    conn.send_and_shut_down(c.reply);
                    co_await conn.wait_closed(std::chrono::seconds(5));
                    co_return;
                }
                // The reply is written before server_hangs_up is looked at, so the client gets a
                // complete answer even when the connection is dropped right after it.
                if (!co_await conn.write(c.reply) || c.server_hangs_up) co_return;
            }
        });
        auto client = make_client();
        testkit::run(io, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 2; ++i) {
                // The pause comes only before the second request, when an idle connection may be
                // waiting. Client and server share this event loop, so 50 ms of waiting lets both
                // sides handle what is pending.
                if (i > 0 && c.pause) {
                    asio::steady_timer pause(co_await asio::this_coro::executor,
                                             std::chrono::milliseconds(50));
                    co_await pause.async_wait(asio::use_awaitable);
                }
                // The clock starts after the pause, so the 2 s limit covers the request alone. It
                // is also shorter than the 5 s the half-closing server lingers, so a client that
                // waited for that socket to go away would fail here.
                const auto started = std::chrono::steady_clock::now();
                bool ok = co_await post_once(client, server.url("/"), c.read_body);
                EXPECT_TRUE(ok);
                // A lost connection is noticed at once, not by a time-out.
                EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
            }
        });
        EXPECT_EQ(server.accepted(), c.connections);
    }
}

TEST(HttpClientPool, CopiesOfAClientShareThePool) {
    asio::io_context io;
    FakeServer server(
        io, testkit::answer_each([](const ReceivedRequest&) { return testkit::response(200, "", "x"); }));
    auto client = make_client();
    testkit::run(io, [&]() -> asio::awaitable<void> {
        Client copy = client;
        // The body is read to the end, which lets the connection return to the pool before the
        // copy asks for one. The requests run one after the other, so a single accepted connection
        // proves that the copy found it.
        bool first = co_await post_once(client, server.url("/"), true);
        bool second = co_await post_once(copy, server.url("/"), true);
        EXPECT_TRUE(first && second);
    });
    EXPECT_EQ(server.accepted(), 1u);
}

// The server keeps the first connection open but drops it, unanswered, when a second request
// arrives on it: the client tries once more on a new connection.
TEST(HttpClientPool, StaleConnectionIsRetriedOnceOnANewOne) {
    asio::io_context io;
    std::atomic<int> requests = 0;
    FakeServer server(io, [&](ServerConn& conn) -> asio::awaitable<void> {
        // A local of the handler coroutine, so it counts the answers on this one connection, while
        // requests counts over all of them.
        int served_here = 0;
        while (auto request = co_await conn.read_request()) {
            ++requests;
            // Index 0 is the first accepted connection. Its first request is answered "conn 0" and
            // its second is dropped; the retry arrives at index 1, where served_here is 0 again,
            // and is answered "conn 1".
            if (conn.index == 0 && served_here == 1) co_return;  // drop without an answer
            ++served_here;
            if (!co_await conn.write(testkit::response(200, "", fmt::format("conn {}", conn.index))))
                co_return;
        }
    });
    auto client = make_client();
    testkit::run(io, [&]() -> asio::awaitable<void> {
        for (std::string_view expected : {"conn 0", "conn 1"}) {
            auto response = co_await client.post(server.url("/"), {}, "{}");
            // The gtest ASSERT macros contain a plain return, which a coroutine does not allow,
            // hence ADD_FAILURE followed by co_return.
            if (!response) {
                ADD_FAILURE() << response.error().message;
                co_return;
            }
            auto body = co_await response->read_all();
            EXPECT_EQ(body.value_or("<error>"), expected);
        }
    });
    EXPECT_EQ(server.accepted(), 2u);
    // Three requests for two calls: one answered and one dropped on the first connection, then the
    // retry on the second. A further retry would raise this number.
    EXPECT_EQ(requests.load(), 3);
}

// The client and the URL are taken by value because the coroutine runs after the spawning
// statement has ended, and the URL passed in is a temporary. The counter is a reference and must
// outlive both loops.
asio::awaitable<void> echo_worker(Client client, std::string url, int worker, int requests,
                                  std::atomic<int>& good) {
    for (int i = 0; i < requests; ++i) {
        // The text is different for each request, such as "3-2" for the third request of worker 3,
        // so an answer delivered to the wrong caller does not count as good.
        std::string body = fmt::format("{}-{}", worker, i);
        auto response = co_await client.post(url, {}, body);
        // A failed request is only skipped; it shows up at the end as a total below 40.
        if (!response) continue;
        auto echoed = co_await response->read_all();
        if (echoed && *echoed == body) ++good;
    }
}

// Many coroutines on two event loops, each run by a thread of its own as in the program, share
// one client: its pool and its cap per destination serve both loops at once.
TEST(HttpClientPool, ConcurrentRequestsFromSeveralLoops) {
    constexpr int WORKERS = 8;
    constexpr int REQUESTS_EACH = 5;
    asio::io_context server_io(1);
    FakeServer server(server_io, testkit::answer_each([](const ReceivedRequest& request) {
                          return testkit::response(200, "", request.body);
                      }));
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (int i = 0; i < 2; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    auto client = make_client();
    std::atomic<int> good = 0;
    std::atomic<int> finished = 0;
    for (int w = 0; w < WORKERS; ++w) {
        // Workers alternate between the loops: 0, 2, 4 and 6 run on the first, 1, 3, 5 and 7 on
        // the second.
        asio::co_spawn(*loops[w % loops.size()], echo_worker(client, server.url("/"), w, REQUESTS_EACH, good),
                       [&](std::exception_ptr) {
                           // Completion handlers run on both threads, so the counter is atomic and
                           // exactly one handler sees it reach 8. That one stops all the loops;
                           // the server's loop would otherwise keep running for its full 20 s, as
                           // its accept never finishes.
                           if (++finished < WORKERS) return;
                           for (auto& loop : loops) loop->stop();
                           server_io.stop();
                       });
    }
    // The threads start after every worker has been spawned, so each loop has work queued and
    // run_for does not return early for lack of it.
    std::vector<std::thread> threads;
    for (auto& loop : loops) threads.emplace_back([&io = *loop] { io.run_for(20s); });
    server_io.run_for(20s);
    // Joining comes before the counters are compared and before the loops are destroyed.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(finished.load(), WORKERS);
    EXPECT_EQ(good.load(), WORKERS * REQUESTS_EACH);
    // A worker has one request in flight at a time, so eight workers never need more than eight
    // connections.
    EXPECT_LE(server.accepted(), static_cast<std::size_t>(WORKERS));
}

TEST(HttpClientPool, ConnectionsToOneDestinationAreCappedAndTheRestQueue) {
    constexpr int REQUESTS = 5;
    asio::io_context io;
    int open_now = 0;
    int most_open = 0;
    FakeServer server(io, [&](ServerConn& conn) -> asio::awaitable<void> {
        // Counted when the handler starts and taken back when it ends, so open_now follows the
        // open connections. Plain integers are enough because everything here runs on one event
        // loop.
        most_open = std::max(most_open, ++open_now);
        while (auto request = co_await conn.read_request()) {
            // The delay makes the requests overlap. With immediate answers the first could be done
            // before the others began, and the cap might never be reached. Five requests over two
            // connections take three rounds of 100 ms.
            asio::steady_timer thinking(co_await asio::this_coro::executor, 100ms);
            co_await thinking.async_wait(asio::use_awaitable);
            // This must be break and not co_return, or the decrement below would be skipped.
            if (!co_await conn.write(testkit::response(200, "", request->body))) break;
        }
        --open_now;
    });
    ClientOptions options;
    options.max_connections_per_destination = 2;
    auto client = Client::create(options).value();
    int good = 0;
    testkit::run(io, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto one = [&]() -> asio::awaitable<void> {
            if (co_await post_once(client, server.url("/"), true)) ++good;
        };
        for (int i = 0; i < REQUESTS; ++i) asio::co_spawn(executor, one, asio::detached);
        // The requests are spawned detached, so nothing reports their end; the loop polls every 10
        // ms until all five have succeeded.
        while (good < REQUESTS) {
            asio::steady_timer tick(executor, 10ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
    });
    EXPECT_EQ(good, REQUESTS);
    // An exact match checks both sides: the cap is not exceeded, and two connections really are
    // used in parallel.
    EXPECT_EQ(most_open, 2);
    EXPECT_EQ(server.accepted(), 2u);  // the waiting requests took the freed connections
}

}  // namespace
}  // namespace gatrix::http
