#pragma once
// A blocking loopback HTTP/1.1 server for the tests of code that talks to a remote end (the
// upstream, the local LLM). Each connection is served on a thread of its own: whole requests are
// read (head, then a Content-Length body) and each is answered with the bytes its responder
// scripts, piece by piece.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace gatrix::testkit {

struct ReceivedRequest {
    std::string head;  // request line and headers, up to and including the blank line
    std::string body;
};

// Bytes sent back, each piece after its delay.
struct Piece {
    std::string bytes;
    std::chrono::milliseconds delay{0};
};
using Script = std::vector<Piece>;

// The answer to one request; std::nullopt answers nothing and holds the connection until the
// peer leaves.
using Responder = std::function<std::optional<Script>(const ReceivedRequest&)>;

// After an answer: read the next request on the same connection, or close it.
enum class AfterAnswer { KeepOpen, Close };

// Listens on 127.0.0.1 at a port chosen by the system until destroyed.
class LoopbackServer {
public:
    LoopbackServer(Responder respond, AfterAnswer after) : respond_(std::move(respond)), after_(after) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("loopback server: cannot listen");
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackServer() {
        stop_ = true;
        acceptor_.join();
        ::close(listener_);
        std::vector<std::thread> handlers;
        {
            std::lock_guard lock(mutex_);
            handlers.swap(handlers_);
        }
        for (auto& t : handlers) t.join();
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

    std::vector<ReceivedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // A loopback URL on which nothing listens: a port the system handed out and that was let go.
    static std::string closed_url(std::string_view path) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        return fmt::format("http://127.0.0.1:{}{}", ntohs(addr.sin_port), path);
    }

private:
    // Waits for `fd` to become readable, giving up when the server stops.
    bool wait_readable(int fd) const {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            const int n = ::poll(&p, 1, 20);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
        return false;
    }

    void accept_loop() {
        while (wait_readable(listener_)) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            handlers_.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }

    void serve(int fd) {
        std::string buffer;
        for (;;) {
            std::size_t head_end;
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
                if (!read_some(fd, buffer)) return;
            ReceivedRequest request{buffer.substr(0, head_end + 4), {}};
            const std::size_t length = content_length(request.head);
            while (buffer.size() < head_end + 4 + length)
                if (!read_some(fd, buffer)) return;
            request.body = buffer.substr(head_end + 4, length);
            buffer.erase(0, head_end + 4 + length);
            const std::optional<Script> script = respond_(request);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(request));
            }
            if (!script) {
                while (read_some(fd, buffer)) {
                }
                return;
            }
            for (const Piece& piece : *script) {
                std::this_thread::sleep_for(piece.delay);
                if (stop_ || ::send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) return;
            }
            if (after_ == AfterAnswer::Close) return;
        }
    }

    bool read_some(int fd, std::string& buffer) const {
        if (!wait_readable(fd)) return false;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    static std::size_t content_length(std::string_view head) {
        std::string lower(head);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = lower.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
    }

    Responder respond_;
    AfterAnswer after_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> handlers_;
    std::vector<ReceivedRequest> requests_;
};

}  // namespace gatrix::testkit
