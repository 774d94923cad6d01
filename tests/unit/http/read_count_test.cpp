// How many `recv` calls a kept HTTP/1.1 exchange costs, on the server's side and on the upstream
// client's: one with the read hints (the read waits for epoll's report, then takes the request
// or the answer), two on Asio's own road (a first try that finds nothing, then the read after
// the report). A library whose private layout moved under the hints shows here as the wrong
// count, not as requests that hang.
//
// The count comes from this test binary's own `recv` and `recvmsg`, which take the place of the
// C library's for everything linked into it (Asio's reads among them) and pass each call on.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>

#include "http/client.hpp"
#include "http/read_hint.hpp"
#include "server_test_support.hpp"
#include "testkit/fake_server.hpp"
#include "testkit/run.hpp"

namespace {

// While `counted_port` is set: the calls on sockets whose local port it is (the server's side of
// its connections), or whose peer's port it is (a client's side), by their outcome, and the
// thread that made them.
std::atomic<int> counted_port{0};
std::atomic<bool> count_client_side{false};
std::atomic<int> reads_with_bytes{0};
std::atomic<int> reads_of_nothing{0};
std::atomic<long> reading_thread{0};

int port_of(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(fd, generic, &size) : ::getsockname(fd, generic, &size)) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return -1;
}

void count(int fd, ssize_t result) {
    const int port = counted_port.load();
    if (port == 0) return;
    const int saved = errno;
    if (port_of(fd, count_client_side) == port) {
        reading_thread = ::syscall(SYS_gettid);
        if (result > 0) {
            ++reads_with_bytes;
        } else if (result < 0 && (saved == EAGAIN || saved == EWOULDBLOCK)) {
            ++reads_of_nothing;
        }
    }
    errno = saved;
}

template <typename F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t recv(int fd, void* data, size_t size, int flags) {
    static const auto real = next_definition<ssize_t (*)(int, void*, size_t, int)>("recv");
    const ssize_t result = real(fd, data, size, flags);
    count(fd, result);
    return result;
}

extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
    static const auto real = next_definition<ssize_t (*)(int, msghdr*, int)>("recvmsg");
    const ssize_t result = real(fd, message, flags);
    count(fd, result);
    return result;
}

namespace gatrix::http::server_test {
namespace {

using namespace std::chrono_literals;

// Whether thread `tid` of this process sits in epoll's wait: its event loop has run every
// handler it had, the idle read among them.
bool waits_in_epoll(long tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return file >> number && (number == SYS_epoll_wait || number == SYS_epoll_pwait
#ifdef SYS_epoll_pwait2
                              || number == SYS_epoll_pwait2
#endif
                             );
}

bool wait_until_idle(long tid) {
    const auto limit = std::chrono::steady_clock::now() + 3s;
    while (!waits_in_epoll(tid)) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

// Each request is sent once the server waits idle for it, so that Asio's own road cannot find it
// already there on its first try, and the count is exact on both roads.
TEST(ServerReads, KeptConnectionReadsEachRequestOnce) {
    const auto health = [](const Request& request) -> std::optional<Response> {
        if (request.path != "/health") return std::nullopt;
        Response response;
        response.body = "{\"status\":\"ok\"}";
        return response;
    };
    RunningServer server(echo_handler(), {}, health);
    RawClient client(server.port());
    const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

    counted_port = server.port();
    ASSERT_TRUE(client.send(request));  // the first request detects the protocol
    auto first = read_response(client);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200u);
    const long server_thread = reading_thread;
    ASSERT_NE(server_thread, 0);

    constexpr int EXCHANGES = 16;
    ASSERT_TRUE(wait_until_idle(server_thread));
    reads_with_bytes = 0;
    reads_of_nothing = 0;
    for (int i = 0; i < EXCHANGES; ++i) {
        ASSERT_TRUE(client.send(request));
        auto response = read_response(client);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "{\"status\":\"ok\"}");
        ASSERT_TRUE(wait_until_idle(server_thread));
    }
    const int with_bytes = reads_with_bytes;
    const int of_nothing = reads_of_nothing;
    counted_port = 0;

    EXPECT_EQ(with_bytes, EXCHANGES);
    if (READ_HINTS) {
        EXPECT_EQ(of_nothing, 0) << "the read hints are compiled in but the idle read tried the socket first";
    } else {
        EXPECT_EQ(of_nothing, EXCHANGES) << "Asio's own road tries each idle read once before it waits";
    }
}

}  // namespace
}  // namespace gatrix::http::server_test

namespace gatrix::http {
namespace {

namespace asio = boost::asio;

// The pool's connection: its answer's first read waits for epoll, and taking it again costs no
// check. The fake server runs on the client's own loop, so the client's read always starts
// before the answer can be there.
TEST(ClientReads, KeptConnectionReadsEachAnswerOnce) {
    asio::io_context io;
    testkit::FakeServer server(io, testkit::answer_each([](const testkit::ReceivedRequest&) {
                                   return testkit::response(200, "", "{\"ok\":true}");
                               }));
    auto client = Client::create(ClientOptions{}).value();
    constexpr int EXCHANGES = 16;
    int with_bytes = 0;
    int of_nothing = 0;
    const Headers headers{{"content-type", "application/json"}};
    testkit::run(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i <= EXCHANGES; ++i) {
            if (i == 1) {  // the first exchange opened the connection
                reads_with_bytes = 0;
                reads_of_nothing = 0;
                count_client_side = true;
                counted_port = server.port();
            }
            auto response = co_await client.post(server.url("/"), headers, "{}");
            if (!response) {
                ADD_FAILURE() << response.error().message;
                break;
            }
            auto body = co_await response->read_all();
            if (!body) {
                ADD_FAILURE() << body.error().message;
                break;
            }
            EXPECT_EQ(*body, "{\"ok\":true}");
        }
        with_bytes = reads_with_bytes;
        of_nothing = reads_of_nothing;
        counted_port = 0;
        count_client_side = false;
    });
    EXPECT_EQ(server.accepted(), 1u);
    EXPECT_EQ(with_bytes, EXCHANGES);
    if (READ_HINTS) {
        EXPECT_EQ(of_nothing, 0)
            << "the read hints are compiled in but the answer's read tried the socket first";
    } else {
        EXPECT_EQ(of_nothing, EXCHANGES) << "Asio's own road tries each answer's read once before it waits";
    }
}

}  // namespace
}  // namespace gatrix::http
