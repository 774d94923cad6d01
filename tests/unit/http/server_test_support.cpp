/*
 * Runs the server under test on its own event loops and gives tests several ways to talk to it. A
 * RunningServer owns the loops, the listener and one thread for each loop, and its wait_idle lets
 * a test know that a loop has caught up. On the client side, RawClient gathers received bytes in
 * one pending buffer, from which the HTTP/1.1 and HTTP/2 readers cut whole messages and leave the
 * rest for the next call. Scripted body sources and Flag tie the two sides together: a test raises
 * a flag on its thread while a coroutine waits for it on a loop.
 */
#include "server_test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace gatrix::http::server_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Handler echo_handler() {
    return [](Request r) -> asio::awaitable<Response> {
        // The pointer leads into r's own headers. It stays valid because r is taken by value and
        // so lives in the coroutine's frame. A request without the header ends the line with an
        // empty value.
        const Header* x = find_header(r.headers, "x-test");
        Response response;
        response.headers.push_back({"Content-Type", "text/plain"});
        response.body = r.method + " " + r.path + " target=" + r.target +
                        " size=" + std::to_string(r.body.size()) +
                        " too_large=" + (r.body_too_large ? "1" : "0") + " x-test=" + (x ? x->value : "");
        co_return response;
    };
}

Handler streaming_handler(std::function<std::unique_ptr<BodySource>()> make_source) {
    // The captures live in the lambda object and not in the coroutine's frame, so the handler has
    // to outlive each call still running.
    return [make_source, echo = echo_handler()](Request r) -> asio::awaitable<Response> {
        if (r.path != "/stream") {
            Response echoed = co_await echo(std::move(r));
            co_return echoed;
        }
        Response response;
        response.headers.push_back({"Content-Type", "text/event-stream"});
        response.stream = make_source();
        co_return response;
    };
}

// A loop run as io_context::run runs it, handler after handler, that also notes each moment it
// has nothing ready to run (see wait_idle).
struct RunningServer::Loop {
    // The 1 is a hint that a single thread runs the loop; other threads may still post to it, as
    // wait_idle does.
    asio::io_context io{1};
    std::uint64_t marked = 0;     // the last wait_idle mark the loop ran; on its thread only
    std::uint64_t next_mark = 0;  // on the thread that waits only
    std::mutex mutex;
    std::condition_variable went_idle;
    // Guarded by mutex, unlike the two counters above, because the loop writes it and the waiting
    // thread reads it.
    std::uint64_t idle_after = 0;  // the last mark run before the loop was last found idle

    void run() {
        // Kept running while it has no connection to serve.
        auto work = asio::make_work_guard(io);
        std::uint64_t reported = 0;
        // Only stop() ends this loop, since the work guard keeps the context from stopping for
        // want of work.
        while (!io.stopped()) {
            // poll runs what is ready, the sockets' reports among it, and returns 0 only when
            // nothing was.
            if (io.poll() > 0) continue;
            // Reached only when poll found nothing ready. Say wait_idle posts mark 1: run_one runs
            // it, the next polls run whatever else is ready, and once one returns 0 the 1 is
            // published. A loop without a new mark wakes nobody.
            if (marked != reported) {
                reported = marked;
                {
                    std::lock_guard lock(mutex);
                    idle_after = reported;
                }
                went_idle.notify_all();
            }
            // Blocks until there is a handler to run, then goes back to polling, so the thread
            // uses no processor time while idle.
            io.run_one();
        }
    }
};

// The order matters: the threads start last, when the listener is bound, spread and spawned, so no
// loop runs during the setup. A failed bind throws while there is no thread yet that would have to
// be joined. A count of 0 or less still gives one loop.
RunningServer::RunningServer(Handler handler, ServerLimits limits, QuickHandler quick, int loops) {
    for (int i = 0; i < std::max(loops, 1); ++i) loops_.push_back(std::make_unique<Loop>());
    asio::io_context& first = loops_.front()->io;
    // Port 0 lets the system choose a free port, which is read back below once the listener is
    // bound.
    auto bound = Listener::bind(first.get_executor(),
                                asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), limits);
    if (!bound) throw std::runtime_error(bound.error().display());
    listener_.emplace(std::move(*bound));
    // The list of workers includes the first loop, so the one that accepts also serves
    // connections.
    if (loops_.size() > 1) {
        std::vector<asio::any_io_executor> workers;
        for (auto& loop : loops_) workers.push_back(loop->io.get_executor());
        listener_->spread_over(std::move(workers));
    }
    port_ = listener_->local_endpoint().port();
    asio::co_spawn(first, listener_->serve(std::move(handler), std::move(quick)), asio::detached);
    // The capture refers to the Loop itself, not to the pointer in the vector; its address stays
    // the same for as long as loops_ holds it.
    for (auto& loop : loops_) threads_.emplace_back([&loop = *loop] { loop.run(); });
}

// All loops are told to stop before the first join. The listener goes only after the joins, when
// no loop thread can be using it, and before loops_, whose contexts it was bound on.
RunningServer::~RunningServer() {
    for (auto& loop : loops_) loop->io.stop();
    for (auto& t : threads_) t.join();
    listener_.reset();
}

bool RunningServer::wait_idle(std::chrono::milliseconds limit) {
    // One deadline for all loops together: with a limit of 100 ms, a first loop that takes 60 ms
    // leaves 40 ms for the second.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (auto& loop : loops_) {
        // A mark run on the loop: the loop is idle for this call once it is found idle after it.
        const std::uint64_t mark = ++loop->next_mark;
        asio::post(loop->io, [&loop = *loop, mark] { loop.marked = mark; });
        std::unique_lock lock(loop->mutex);
        // The test is >= and not ==, so a mark left over from a call that timed out does no harm:
        // it runs later and is smaller than the mark of the next call.
        if (!loop->went_idle.wait_until(lock, until, [&] { return loop->idle_after >= mark; })) return false;
    }
    return true;
}

std::string RunningServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

RawClient::RawClient(unsigned short port, std::chrono::milliseconds timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Also catches a failed socket call, as connect fails on a descriptor of -1.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("connect failed");
    // Split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A timeout of
    // zero would mean waiting without limit.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

RawClient::~RawClient() {
    close();
}

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close do nothing, so a test may close early and leave the destructor to run
    // as usual.
    fd_ = -1;
}

bool RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the whole test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        // The kernel may take only part of the bytes, so the loop goes on with what is left.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawClient::finish_sending() {
    ::shutdown(fd_, SHUT_WR);
}

std::optional<std::string> RawClient::receive_some() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A receive that times out comes back as an error too, which keeps it apart from the 0 of a
    // closed peer.
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string RawClient::receive_until_close() {
    for (;;) {
        auto got = receive_some();
        if (!got || got->empty()) break;
        pending_ += *got;
    }
    // Bytes an earlier read left pending come first in the result, and the buffer is empty
    // afterwards.
    return std::exchange(pending_, {});
}

bool RawClient::receive_until(std::string_view marker) {
    // Searches the whole buffer before reading. A marker that is already there needs no receive,
    // and one split over two receives is still found.
    while (pending_.find(marker) == std::string::npos) {
        auto got = receive_some();
        if (!got || got->empty()) return false;
        pending_ += *got;
    }
    return true;
}

bool RawClient::peer_closed(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Rounded up: a wait of a millisecond polls once instead of giving up at once.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The end of the stream counts as readable too, so poll wakes for a close as well as for
        // data.
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        // Readiness without data is no close; the loop polls again for the time that is left.
        if (n < 0 && errno == EAGAIN) continue;
        // Both an orderly end (0) and an error such as a reset count as closed.
        if (n <= 0) return true;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

namespace {

// Makes sure `client.pending()` holds at least `n` bytes.
bool fill(RawClient& client, std::size_t n) {
    // The buffer may end up with more than n bytes, so callers cut off just what they use. On
    // failure the bytes that did arrive stay in it.
    while (client.pending().size() < n) {
        auto got = client.receive_some();
        if (!got || got->empty()) return false;
        client.pending() += *got;
    }
    return true;
}

}  // namespace

std::optional<std::string> header_value(std::string_view head, std::string_view name) {
    // Starting at the first line break skips the status line.
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        // For a last line without a line break, end is npos; substr then clamps the huge length to
        // the rest of head, and the loop ends at the next check.
        const std::string_view line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
            // Only leading spaces are dropped, and the first header that matches wins.
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        at = end;
    }
    return std::nullopt;
}

std::optional<RawResponse> read_response(RawClient& client) {
    if (!client.receive_until("\r\n\r\n")) return std::nullopt;
    // A reference to the client's own buffer, so what later receives append shows up in it, and
    // what is erased here is consumed for the next call.
    std::string& in = client.pending();
    // The 4 keeps the blank line in head, where header_value needs the line breaks.
    const std::size_t head_end = in.find("\r\n\r\n") + 4;
    RawResponse r;
    r.head = in.substr(0, head_end);
    in.erase(0, head_end);
    // In "HTTP/1.1 200 OK" the three digits start at offset 9.
    r.status = static_cast<unsigned>(std::stoul(r.head.substr(9, 3)));
    const auto te = header_value(r.head, "transfer-encoding");
    if (te && iequals(*te, "chunked")) {
        for (;;) {
            if (!client.receive_until("\r\n")) return r;
            const std::size_t line_end = in.find("\r\n");
            // The size is hexadecimal, so "1a" means 26. Parsing stops at the first character that
            // is no hex digit, which passes over a chunk extension.
            const std::size_t size = std::stoul(in.substr(0, line_end), nullptr, 16);
            // Waits for the size line, the data and both line breaks. "5\r\nhello\r\n" has
            // line_end 1 and needs 1 + 2 + 5 + 2 = 10 bytes.
            if (!fill(client, line_end + 2 + size + 2)) {
                // The connection ended or timed out inside a chunk: what came of it is kept for
                // the test to look at, and complete stays false.
                r.body += in.substr(std::min(in.size(), line_end + 2));
                in.clear();
                return r;
            }
            r.body += in.substr(line_end + 2, size);
            in.erase(0, line_end + 2 + size + 2);
            if (size == 0) {
                r.complete = true;
                return r;
            }
        }
    }
    // Without a Content-Length the body counts as empty and complete.
    const std::size_t length = std::stoul(header_value(r.head, "content-length").value_or("0"));
    r.complete = fill(client, length);
    // If 4 of 10 announced bytes came, body holds those 4 and complete is false.
    r.body = in.substr(0, std::min(length, in.size()));
    // Takes off only this body, so a following response on the same connection stays pending.
    in.erase(0, r.body.size());
    return r;
}

CurlResult run_curl(const std::string& arguments) {
    CurlResult result;
    FILE* pipe = ::popen(("curl " + arguments + " 2>/dev/null").c_str(), "r");
    if (!pipe) return result;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
    const int status = ::pclose(pipe);
    // A shell ended by a signal has no exit code and gives -1, the same as a pipe that could not
    // be opened.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

CurlProcess::CurlProcess(const std::string& arguments)
    : pipe_(::popen(("curl " + arguments + " 2>/dev/null").c_str(), "r")) {}

// Waits for curl to exit, so a curl that is still receiving holds the destructor up until its
// transfer ends.
CurlProcess::~CurlProcess() {
    finish();
}

bool CurlProcess::read_until(std::string_view marker, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pipe_ && output_.find(marker) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The time left is rounded down, so less than a millisecond counts as none.
        if (left.count() <= 0) return false;
        pollfd p{::fileno(pipe_), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        // Reads the descriptor directly. Reading through the FILE could move bytes into its
        // buffer, where the poll above would not see them.
        const ssize_t n = ::read(::fileno(pipe_), buf, sizeof buf);
        if (n <= 0) return false;
        output_.append(buf, static_cast<std::size_t>(n));
    }
    // After finish there is no pipe, and the answer is false even if the marker is in the output.
    return pipe_ != nullptr;
}

int CurlProcess::finish() {
    // A repeated call, such as the destructor's, returns the stored code.
    if (!pipe_) return exit_code_;
    char buf[4096];
    ssize_t n;
    // Drains the pipe before closing it. Closing early would make curl's next write fail and
    // change the exit code the test wants to see.
    while ((n = ::read(::fileno(pipe_), buf, sizeof buf)) > 0)
        output_.append(buf, static_cast<std::size_t>(n));
    const int status = ::pclose(pipe_);
    pipe_ = nullptr;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
}

namespace h2 {

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    std::string f;
    const auto len = static_cast<uint32_t>(payload.size());
    // The length takes three bytes, highest first: a payload of 300 bytes gives 00 01 2c. Larger
    // lengths than 24 bits hold would lose their top bits.
    f.push_back(static_cast<char>(len >> 16));
    f.push_back(static_cast<char>(len >> 8));
    f.push_back(static_cast<char>(len));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    // The stream number follows in four bytes, highest first, with the reserved top bit masked
    // off.
    for (int shift = 24; shift >= 0; shift -= 8)
        f.push_back(static_cast<char>(((stream & 0x7f'ff'ff'ffu) >> shift) & 0xff));
    f.append(payload);
    return f;
}

std::string get_headers(std::string_view path) {
    std::string block;
    block.push_back(static_cast<char>(0x82));  // :method GET
    block.push_back(static_cast<char>(0x86));  // :scheme http
    // The name comes from the static table and the field is not added to the dynamic one, so a
    // block does not depend on those sent before it.
    block.push_back(0x04);                     // :path, literal value
    // One byte holds the length only up to 126: the top bit would mean Huffman coding, and 127
    // announces further length bytes.
    block.push_back(static_cast<char>(path.size()));
    block.append(path);
    block.push_back(0x01);  // :authority, literal value
    block.push_back(9);
    block.append("localhost");
    return block;
}

std::string rst_stream(uint32_t stream, uint32_t error_code) {
    std::string payload;
    // Four bytes, highest first: error code 8 becomes 00 00 00 08.
    for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<char>(error_code >> shift));
    return frame(RST_STREAM, 0, stream, payload);
}

std::optional<Frame> read_frame(RawClient& client) {
    // A frame header is 9 bytes. If the header or the payload does not arrive in full, nothing is
    // consumed.
    if (!fill(client, 9)) return std::nullopt;
    auto& in = client.pending();
    // Goes through uint8_t first, because a signed char such as 0xff would otherwise spread ones
    // over the upper bits.
    const auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(in[i])); };
    const uint32_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    if (!fill(client, 9 + length)) return std::nullopt;
    Frame f;
    f.type = static_cast<uint8_t>(byte(3));
    f.flags = static_cast<uint8_t>(byte(4));
    f.stream = (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7f'ff'ff'ffu;
    f.payload = in.substr(9, length);
    in.erase(0, 9 + length);
    return f;
}

uint32_t error_code_of(const Frame& f) {
    // In GOAWAY the code comes after the four bytes of the last stream number; in RST_STREAM it is
    // the whole payload.
    const std::size_t at = f.type == GOAWAY ? 4 : 0;
    // A payload too short for a code gives all ones instead of reading past its end.
    if (f.payload.size() < at + 4) return 0xffff'ffffu;
    uint32_t code = 0;
    for (std::size_t i = at; i < at + 4; ++i) code = code << 8 | static_cast<uint8_t>(f.payload[i]);
    return code;
}

}  // namespace h2

namespace {

using Piece = std::expected<std::optional<std::string>, std::string>;

// A source that plays a fixed script, one step for each call of next. It shares its GateState with
// the test, so the state outlives the source and can still report after the server has dropped it.
class GatedSource final : public BodySource {
public:
    GatedSource(std::shared_ptr<GateState> state, std::string first, std::string second,
                std::chrono::milliseconds wait, bool fail)
        : state_(std::move(state)),
          first_(std::move(first)),
          second_(std::move(second)),
          wait_(wait),
          fail_(fail) {}
    ~GatedSource() override { state_->destroyed.set(); }

    asio::awaitable<Piece> next() override {
        // The step advances before anything is awaited, so no piece is produced twice.
        switch (step_++) {
            case 0: co_return Piece(first_);
            case 1: {
                if (fail_) co_return std::unexpected(std::string("upstream broke"));
                // The second piece follows whether the release came or the time ran out; only the
                // recorded result tells which. A cancelled wait leaves next by an exception,
                // before anything is recorded.
                state_->released_before_second = co_await state_->release.async_wait_for(wait_);
                co_return Piece(second_);
            }
            // An empty optional marks the end, and further calls repeat it.
            default: co_return Piece(std::optional<std::string>());
        }
    }

private:
    std::shared_ptr<GateState> state_;
    std::string first_;
    std::string second_;
    std::chrono::milliseconds wait_;
    bool fail_;
    int step_ = 0;
};

}  // namespace

std::unique_ptr<BodySource> gated_source(std::shared_ptr<GateState> state, std::string first,
                                         std::string second, std::chrono::milliseconds wait) {
    return std::make_unique<GatedSource>(std::move(state), std::move(first), std::move(second), wait, false);
}

std::unique_ptr<BodySource> failing_source(std::shared_ptr<GateState> state, std::string first) {
    // The empty second piece and the zero wait go unused, because a failing source returns its
    // error before it reaches them.
    return std::make_unique<GatedSource>(std::move(state), std::move(first), "", 0ms, true);
}

void Flag::set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    // Under the lock: a waiter still listed still waits, so its loop still runs.
    for (auto& waiter : waiters_) waiter.wake();
    // Each waiter is woken at most once, and setting a raised flag again finds nobody on the list.
    // The wake functions only post, so no waiter's code runs while the lock is held.
    waiters_.clear();
    raised_.notify_all();
}

bool Flag::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool Flag::wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return raised_.wait_for(lock, limit, [&] { return set_; });
}

asio::awaitable<bool> Flag::async_wait_for(std::chrono::milliseconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    // Shared, so that a wake posted to the loop can hold a weak pointer and do nothing if the wait
    // has ended before it runs.
    auto timer = std::make_shared<asio::steady_timer>(executor, limit);
    std::uint64_t id = 0;
    {
        // Testing the flag and joining the list under one lock leaves no gap: a set comes either
        // before, and is seen here, or after, and finds the waiter listed.
        std::lock_guard lock(mutex_);
        if (!set_) {
            // Numbers start at 1, which leaves 0 to mean that the flag was already set.
            id = ++next_waiter_;
            // Ends the timer's wait early, on the timer's own loop.
            waiters_.push_back({id, [executor, weak = std::weak_ptr(timer)] {
                                    // Posted rather than called, because set runs on another
                                    // thread and a timer may not be used from two threads at once.
                                    asio::post(executor, [weak] {
                                        if (const auto t = weak.lock()) t->cancel();
                                    });
                                }});
        }
    }
    if (id == 0) co_return true;
    // Taken off the list however the wait ends, a cancellation's exception included.
    struct Unlisted {
        Flag& flag;
        std::uint64_t id;
        ~Unlisted() {
            std::lock_guard lock(flag.mutex_);
            // Finds nothing when set has already cleared the list.
            std::erase_if(flag.waiters_, [&](const Waiter& w) { return w.id == id; });
        }
    } unlisted{*this, id};
    // There is no suspension between joining the list and this wait, so on a loop with one thread
    // a posted cancel runs only once the wait has begun. as_tuple hands over the error as a value,
    // so the flag can be checked before deciding whether to throw.
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // The flag decides, not the timer: a set that arrives just as the time runs out still counts.
    if (is_set()) co_return true;
    // Not raised: the time ran out, or the wait was cancelled from outside.
    if (ec) throw boost::system::system_error(ec);
    co_return false;
}

std::size_t resident_bytes() {
    std::size_t pages_total = 0;
    std::size_t pages_resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        // The second number is the resident size in pages. If it cannot be read the result is 0
        // bytes.
        if (std::fscanf(f, "%zu %zu", &pages_total, &pages_resident) != 2) pages_resident = 0;
        std::fclose(f);
    }
    // With pages of 4096 bytes, 1000 resident pages make 4096000 bytes.
    return pages_resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

ResidentPeak::ResidentPeak() {
    // "5" sets the peak back to the present resident size (Linux 4.0 and later).
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) throw std::runtime_error("cannot open /proc/self/clear_refs");
    // This only fills the stream's buffer. The result is kept for later so that the file is closed
    // even when it failed.
    const bool written = std::fputs("5", f) >= 0;
    // The write reaches the kernel as the file closes.
    if (std::fclose(f) != 0 || !written)
        throw std::runtime_error("the kernel did not reset the resident peak");
}

std::size_t ResidentPeak::peak() const {
    std::size_t kib = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        // Scans line by line for the peak, which is given in units of 1024 bytes: 500 there
        // returns 512000. Without such a line the result is 0.
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %zu kB", &kib) == 1) break;
        std::fclose(f);
    }
    return kib * 1024;
}

Handler big_answer_handler(std::size_t size) {
    return [size, echo = echo_handler()](Request r) -> asio::awaitable<Response> {
        if (r.path != "/big") {
            Response echoed = co_await echo(std::move(r));
            co_return echoed;
        }
        Response response;
        response.headers.push_back({"Content-Type", "application/octet-stream"});
        response.body.assign(size, 'x');
        co_return response;
    };
}

}  // namespace gatrix::http::server_test
