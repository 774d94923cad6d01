// The connection observer: every accepted connection is told opened once and closed once, to the
// observer it opened with, however the connection ends.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server_test_support.hpp"

namespace gatrix::http::server_test {
namespace {

using namespace std::chrono_literals;

// Counts the events, and lets a test wait for a count. Its lock is the test's business: the
// transport asks only that an observer be thread-safe.
class CountingObserver final : public ConnectionObserver {
public:
    void connection_opened() noexcept override {
        std::lock_guard lock(mutex_);
        ++opened_;
        changed_.notify_all();
    }
    void connection_closed() noexcept override {
        std::lock_guard lock(mutex_);
        ++closed_;
        changed_.notify_all();
    }

    std::int64_t opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::int64_t closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Whether `closed` reaches `count` within `limit`.
    bool wait_closed(std::int64_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return closed_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t opened_ = 0;
    std::int64_t closed_ = 0;
};

// Installs `observer` while it lives; the default observer again afterwards.
struct Installed {
    explicit Installed(ConnectionObserver* observer) { observe_connections(observer); }
    ~Installed() { observe_connections(nullptr); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
};

std::string h2_get(std::string_view path) {
    return std::string(h2::PREFACE) + h2::frame(h2::SETTINGS, 0, 0, "") +
           h2::frame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, 1, h2::get_headers(path));
}

bool h2_answered(RawClient& client) {
    while (auto f = h2::read_frame(client))
        if (f->type == h2::HEADERS && f->stream == 1) return true;
    return false;
}

// One way for a connection to be served and to end. `serve` returns whether the client saw
// what it expected; `close_from_client` whether the client closes afterwards (otherwise the
// server must end the connection on its own).
struct Ending {
    const char* name;
    std::function<bool(RawClient&)> serve;
    bool close_from_client;
};

const std::vector<Ending>& endings() {
    static const std::vector<Ending> all = {
        {"http1 answered, client closes",
         [](RawClient& c) {
             if (!c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
             const auto r = read_response(c);
             return r && r->status == 200;
         },
         true},
        {"http1 Connection: close, server closes",
         [](RawClient& c) {
             if (!c.send("GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return false;
             const auto r = read_response(c);
             return r && r->status == 200 && c.peer_closed(5s);
         },
         false},
        {"http1 malformed, server refuses and closes",
         [](RawClient& c) {
             if (!c.send("NOT HTTP AT ALL\r\n\r\n")) return false;
             const auto r = read_response(c);
             return r && r->status == 400 && c.peer_closed(5s);
         },
         false},
        {"http1 kept idle past the idle time-out",
         [](RawClient& c) {
             if (!c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
             const auto r = read_response(c);
             return r && r->status == 200 && c.peer_closed(5s);
         },
         false},
        {"http2 answered, client closes", [](RawClient& c) { return c.send(h2_get("/a")) && h2_answered(c); },
         true},
        {"client leaves before sending anything", [](RawClient&) { return true; }, true},
    };
    return all;
}

TEST(ConnectionObserver, EachConnectionIsOpenedAndClosedOnceHoweverItEnds) {
    CountingObserver observer;  // declared before the server, so it outlives the server's threads
    Installed installed(&observer);
    ServerLimits limits;
    limits.idle_timeout = 300ms;
    RunningServer server(echo_handler(), limits, {}, 2);

    std::vector<std::unique_ptr<RawClient>> clients;
    for (const Ending& ending : endings()) {
        SCOPED_TRACE(ending.name);
        clients.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(ending.serve(*clients.back()));
    }
    const auto count = static_cast<std::int64_t>(endings().size());
    // The silent client's connection may not be accepted yet; all the others were answered.
    EXPECT_GE(observer.opened(), count - 1);
    for (std::size_t i = 0; i < clients.size(); ++i)
        if (endings()[i].close_from_client) clients[i]->close();

    ASSERT_TRUE(observer.wait_closed(count, 5s)) << "closed " << observer.closed() << " of " << count;
    EXPECT_EQ(observer.opened(), count);
    EXPECT_EQ(observer.closed(), count);
}

TEST(ConnectionObserver, AConnectionTellsItsEndToTheObserverItOpenedWith) {
    CountingObserver first;  // both declared before the server, so they outlive its threads
    CountingObserver second;
    Installed installed(&first);
    RunningServer server(echo_handler());

    RawClient early(server.port());
    ASSERT_TRUE(early.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(read_response(early));

    observe_connections(&second);
    RawClient late(server.port());
    ASSERT_TRUE(late.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(read_response(late));
    observe_connections(nullptr);  // connections opened from now on are counted by neither
    early.close();
    late.close();
    ASSERT_TRUE(first.wait_closed(1, 5s));
    ASSERT_TRUE(second.wait_closed(1, 5s));

    RawClient unobserved(server.port());
    ASSERT_TRUE(unobserved.send("GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(read_response(unobserved));
    ASSERT_TRUE(unobserved.peer_closed(5s));
    EXPECT_EQ(first.opened(), 1);
    EXPECT_EQ(first.closed(), 1);
    EXPECT_EQ(second.opened(), 1);
    EXPECT_EQ(second.closed(), 1);
}

}  // namespace
}  // namespace gatrix::http::server_test
