#pragma once
// Support for the server tests: a Listener on 127.0.0.1 with a port the system picks, served by
// event loops of its own, each run by one thread as in the program; a blocking raw socket client;
// curl runs; HTTP/2 frames by hand; and body sources that report what happened to them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/deadline.hpp"
#include "http/server.hpp"
#include "log/log.hpp"

namespace gatrix::http::server_test {

// The echo handler's answer: what the handler saw, on one line.
// "POST /echo target=/echo?q=1 size=5 too_large=0 x-test=abc"
Handler echo_handler();

// Serves "/stream" from `make_source` (as text/event-stream) and echoes everything else.
Handler streaming_handler(std::function<std::unique_ptr<BodySource>()> make_source);

class RunningServer {
public:
    // Runs `loops` event loops, each on a thread of its own, as the program does: the first one
    // accepts, and connections are served on each in turn.
    explicit RunningServer(Handler handler, ServerLimits limits = {}, QuickHandler quick = {}, int loops = 1);
    ~RunningServer();

    unsigned short port() const { return port_; }
    std::string url(std::string_view path) const;

    // Waits until each loop has done all it had to: what was queued on it, what that queued in
    // turn (a cancelled read's completion, the next write) and what its sockets report (the bytes
    // a client has sent), so that it would now only wait. What a test awaits after it has sent
    // bytes or moved a ManualClock on, for the server to have read them or fired what came due.
    // False when a loop is not idle within `limit`. With several loops, each was idle at some
    // moment after the call.
    bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    struct Loop;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::optional<Listener> listener_;
    unsigned short port_ = 0;
    std::vector<std::thread> threads_;
};

// A blocking TCP client with a receive time-out, so a stuck server fails a test instead of
// hanging it.
class RawClient {
public:
    explicit RawClient(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool send(std::string_view bytes);
    // Half-closes: the server reads the end of the stream, the client can still read.
    void finish_sending();
    // Some bytes; "" when the peer closed, std::nullopt on time-out or error.
    std::optional<std::string> receive_some();
    // Everything until the peer closes (or the time-out passes).
    std::string receive_until_close();
    // Reads until `marker` has arrived; false on close or time-out first. The bytes read stay
    // in `pending()`.
    bool receive_until(std::string_view marker);
    // Whether the peer closes within `wait`; bytes arriving meanwhile are kept in `pending()`.
    bool peer_closed(std::chrono::milliseconds wait);
    void close();

    std::string& pending() { return pending_; }

private:
    int fd_ = -1;
    std::string pending_;
};

// One HTTP/1.1 response as read from a RawClient (Content-Length or chunked body).
struct RawResponse {
    unsigned status = 0;
    std::string head;  // status line and headers, as received
    std::string body;
    bool complete = false;  // the body ended as its framing says (a last chunk for chunked)
};
std::optional<RawResponse> read_response(RawClient& client);
// The value of header `name` in `head`, or std::nullopt.
std::optional<std::string> header_value(std::string_view head, std::string_view name);

struct CurlResult {
    int exit_code = -1;
    std::string output;
};
// Runs curl with `arguments` (already quoted for the shell); stdout only.
CurlResult run_curl(const std::string& arguments);

// curl running in the background, its output read as it arrives.
class CurlProcess {
public:
    explicit CurlProcess(const std::string& arguments);
    ~CurlProcess();
    CurlProcess(const CurlProcess&) = delete;
    CurlProcess& operator=(const CurlProcess&) = delete;

    // Reads until `marker` is in `output()`; false at the end of the output or after `limit`.
    bool read_until(std::string_view marker, std::chrono::milliseconds limit);
    // Reads the rest, waits for curl and returns its exit code.
    int finish();
    const std::string& output() const { return output_; }

private:
    FILE* pipe_;
    std::string output_;
    int exit_code_ = -1;
};

// HTTP/2 frames written and read by hand.
namespace h2 {
inline constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
enum : uint8_t { DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, GOAWAY = 7, WINDOW_UPDATE = 8 };
enum : uint8_t { END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4 };

struct Frame {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t stream = 0;
    std::string payload;
};
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
// A GET request's header block (HPACK without indexing or Huffman).
std::string get_headers(std::string_view path);
std::string rst_stream(uint32_t stream, uint32_t error_code);
// The next frame from the server; std::nullopt on close or time-out.
std::optional<Frame> read_frame(RawClient& client);
uint32_t error_code_of(const Frame& f);  // RST_STREAM or GOAWAY
}  // namespace h2

// A flag one thread raises and others wait for, each woken as it is raised: a test's thread
// blocking, or a coroutine that leaves its event loop free meanwhile. Thread-safe; `set` must not
// race with the end of the event loop of a coroutine that waits (the test's thread does both).
class Flag {
public:
    Flag() = default;
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

    void set();
    bool is_set() const;
    explicit operator bool() const { return is_set(); }
    // Whether it is set within `limit`.
    bool wait_for(std::chrono::milliseconds limit) const;
    // The same, on the calling coroutine's event loop (an io_context), which runs on meanwhile.
    // Honours cancellation: a cancelled wait throws, as the timer it rests on does.
    boost::asio::awaitable<bool> async_wait_for(std::chrono::milliseconds limit);

private:
    struct Waiter {
        std::uint64_t id;
        std::function<void()> wake;  // posted to the waiter's loop
    };
    mutable std::mutex mutex_;
    mutable std::condition_variable raised_;
    bool set_ = false;
    std::uint64_t next_waiter_ = 0;
    std::vector<Waiter> waiters_;
};

// A source yielding `first`, then waiting until `release` is set (at most `wait`), then yielding
// `second` and ending. Records whether the release came before `second` was produced.
struct GateState {
    Flag release;
    std::atomic<bool> released_before_second{false};
    Flag destroyed;
};
std::unique_ptr<BodySource> gated_source(std::shared_ptr<GateState> state, std::string first,
                                         std::string second, std::chrono::milliseconds wait);
// A source yielding `first` and then failing with `error`.
std::unique_ptr<BodySource> failing_source(std::shared_ptr<GateState> state, std::string first);

// The resident set size of this process, in bytes.
std::size_t resident_bytes();

// The sanitizers' allocators hold freed memory back (quarantine, shadow), so checks that memory
// goes back to the system hold only without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool PLAIN_ALLOCATOR = false;
#else
inline constexpr bool PLAIN_ALLOCATOR = true;
#endif

// The largest resident set size of this process since it was made: the kernel's own peak,
// set back to the present size first. Throws std::runtime_error when the kernel does not let it.
class ResidentPeak {
public:
    ResidentPeak();
    std::size_t peak() const;
};

// Moves the manual clock on by `step` until `happened` (which may wait for its event a little);
// the manual time that took, or std::nullopt when it does not happen within `most`. Steps taken
// before the server has armed its deadline only add to the time.
template <typename Event>
std::optional<std::chrono::milliseconds> advance_until(detail::ManualClock& clock,
                                                       std::chrono::milliseconds step,
                                                       std::chrono::milliseconds most, Event happened) {
    for (auto advanced = std::chrono::milliseconds(0); advanced < most;) {
        clock.advance(step);
        advanced += step;
        if (happened()) return advanced;
    }
    return std::nullopt;
}

// Answers "/big" with a body of `size` bytes, built anew for each request; echoes the rest.
Handler big_answer_handler(std::size_t size);

}  // namespace gatrix::http::server_test
