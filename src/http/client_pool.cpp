#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "http/client_connection.hpp"
#include "http/read_hint.hpp"

namespace gatrix::http::client_detail {

bool Transport::looks_alive() noexcept {
    auto& socket = tcp().socket();
    if (!socket.is_open()) return false;
    // An idle keep-alive connection has nothing to read: a readable socket means the server
    // closed it (or broke the protocol), and a request sent on it would be lost.
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

namespace {

constexpr std::chrono::seconds SWEEP_INTERVAL{1};

// Moves the entries idle for too long (the oldest sit at the front) into `out`.
void take_expired(std::vector<std::unique_ptr<Transport>>& list, Clock::time_point cutoff,
                  std::vector<std::unique_ptr<Transport>>& out) {
    auto fresh =
        std::find_if(list.begin(), list.end(), [&](const auto& t) { return t->idle_since >= cutoff; });
    std::move(list.begin(), fresh, std::back_inserter(out));
    list.erase(list.begin(), fresh);
}

// Each transport is closed and destroyed on its own event loop, where its deadline's wait may be
// completing right now (the pool is closed from another thread at shutdown, and a sweep drops the
// idle connections of every loop). One that never gets its turn goes with its loop.
void close_all(std::vector<std::unique_ptr<Transport>>& transports) {
    for (auto& t : transports) {
        auto executor = t->executor;
        asio::post(executor, [t = std::move(t)] { t->close(); });
    }
}

}  // namespace

std::unique_ptr<Transport> Pool::take(const std::string& key) {
    for (;;) {
        std::unique_ptr<Transport> candidate;
        std::vector<std::unique_ptr<Transport>> expired;
        {
            std::lock_guard lock(mutex_);
            auto it = idle_.find(key);
            if (it != idle_.end()) {
                take_expired(it->second, Clock::now() - MAX_IDLE_TIME, expired);
                if (!it->second.empty()) {
                    candidate = std::move(it->second.back());
                    it->second.pop_back();
                }
                // An emptied list stays for the connection's return (the sweep drops it later).
                if (it->second.empty() && !candidate) idle_.erase(it);
            }
        }
        close_all(expired);
        if (!candidate) return nullptr;
        // A plain connection is known to be quiet when epoll reported nothing on it while it was
        // idle (not the server's end, nor bytes nobody asked for); its answer's first read then
        // waits for epoll at once. Otherwise a connection parked a moment ago is taken without
        // the check: it costs a system call on every exchange, and the rare server that drops a
        // connection that soon is met by the one retry on a fresh connection that a stale
        // connection gets anyway.
        if (candidate->reads_hinted) {
            if (nothing_reported_since_hint(candidate->tcp().socket())) return candidate;
        } else if (Clock::now() - candidate->idle_since < UNCHECKED_IDLE_TIME || candidate->looks_alive()) {
            return candidate;
        }
        candidate->close();
    }
}

void Pool::give_back(std::unique_ptr<Transport> transport) {
    // Bytes beyond the response mean the server said more than it was asked: not reusable.
    if (transport->buffer.size() != 0) {
        transport->close();
        return;
    }
    transport->clear_deadline();
    transport->idle_since = Clock::now();
    if (transport->reads_hinted) {
        // The server's end, come with the last bytes of the answer or before: not reusable.
        if (peer_end_reported(transport->tcp().socket())) {
            transport->close();
            return;
        }
        // Read to the end of its answer, the connection has nothing more to say until asked.
        expect_nothing_yet(transport->tcp().socket());
    }
    std::vector<std::unique_ptr<Transport>> dropped;
    {
        std::lock_guard lock(mutex_);
        // Connections of other destinations that nobody takes any more are dropped here, in a
        // sweep at most once a second (a take drops those of its own destination).
        if (transport->idle_since >= next_sweep_) {
            next_sweep_ = transport->idle_since + SWEEP_INTERVAL;
            auto cutoff = transport->idle_since - MAX_IDLE_TIME;
            for (auto it = idle_.begin(); it != idle_.end();) {
                take_expired(it->second, cutoff, dropped);
                it = it->second.empty() ? idle_.erase(it) : std::next(it);
            }
        }
        if (closed_) {
            dropped.push_back(std::move(transport));
        } else {
            auto& list = idle_[transport->pool_key];
            if (list.size() >= MAX_IDLE_PER_HOST) {
                dropped.push_back(std::move(list.front()));
                list.erase(list.begin());
            }
            list.push_back(std::move(transport));
        }
    }
    close_all(dropped);
}

void Pool::close() {
    std::vector<std::unique_ptr<Transport>> parked;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& [key, list] : idle_) std::move(list.begin(), list.end(), std::back_inserter(parked));
        idle_.clear();
    }
    close_all(parked);
}

}  // namespace gatrix::http::client_detail
