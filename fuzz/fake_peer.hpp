#pragma once
// A fuzzed HTTP/1.1 server on a loopback TCP port, for the targets that fuzz what an upstream or
// the local model answers: every request it reads (whole, by Beast's parser) is answered with
// bytes taken from the fuzz input, written in the pieces the input marks, with a few turns of the
// event loop between them so that the client reads a piece before the next arrives.
//
// Runs on the caller's single-threaded io_context. The port is bound once and kept (the clients
// under test keep its URL); `start` accepts for one input, `stop` ends everything of that input,
// so that no work of it stays queued.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gatrix::fuzz {

// Where one part of a fuzz input stops and the next begins. Kept readable so that seeds are.
inline constexpr std::string_view PAUSE_MARK = "\n#pause\n";
// Between the pieces of an answer: a wait of WAIT_TIME instead of a few turns of the event loop,
// long enough for the server to start watching its client while the answer is late.
inline constexpr std::string_view WAIT_MARK = "\n#wait\n";
inline constexpr std::chrono::milliseconds WAIT_TIME{25};

// `text` cut at every `mark`.
inline std::vector<std::string_view> split_at(std::string_view text, std::string_view mark) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(mark);
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + mark.size());
    }
    parts.push_back(text);
    return parts;
}

// One piece of an answer, and whether a wait (WAIT_MARK) instead of a pause comes before it.
struct Piece {
    std::string_view bytes;
    bool after_wait = false;
};

// `answer` cut into its pieces at every PAUSE_MARK and WAIT_MARK.
inline std::vector<Piece> pieces_of(std::string_view answer) {
    std::vector<Piece> pieces;
    bool after_wait = false;
    for (;;) {
        const std::size_t pause = answer.find(PAUSE_MARK);
        const std::size_t wait = answer.find(WAIT_MARK);
        const std::size_t at = std::min(pause, wait);
        pieces.push_back({answer.substr(0, at), after_wait});
        if (at == std::string_view::npos) return pieces;
        after_wait = at == wait;
        answer.remove_prefix(at + (after_wait ? WAIT_MARK.size() : PAUSE_MARK.size()));
    }
}

class FakePeer {
public:
    // One answer: the bytes written, in pieces; `keep_open`: the connection then waits for the
    // client's next request instead of ending after the answer (only for answers that end by
    // their own framing, or the client would wait for the end of the connection).
    struct Answer {
        std::vector<Piece> pieces;
        bool keep_open = false;
    };

    // The answers to the requests whose target starts with `prefix`, handed out in order; the last
    // is repeated. Without any, such a request gets its connection closed unanswered.
    struct Route {
        std::string prefix;
        std::vector<Answer> answers;
        std::size_t next = 0;
    };

    explicit FakePeer(boost::asio::io_context& io) : io_(io), acceptor_(io) {
        namespace ip = boost::asio::ip;
        const ip::tcp::endpoint any_port(ip::make_address("127.0.0.1"), 0);
        boost::system::error_code ec;
        acceptor_.open(any_port.protocol(), ec);
        if (!ec) acceptor_.bind(any_port, ec);
        if (!ec) acceptor_.listen(64, ec);
        if (ec) {
            std::fprintf(stderr, "fake peer: cannot listen: %s\n", ec.message().c_str());
            std::abort();
        }
        port_ = acceptor_.local_endpoint().port();
    }

    std::uint16_t port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // How many requests were read whole, for the checks of a target.
    std::size_t requests() const { return requests_; }

    // Accepts connections for one input with these routes (their pieces must outlive `stop`).
    void start(std::vector<Route> routes) {
        routes_ = std::move(routes);
        requests_ = 0;
        stopped_ = false;
        boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    }

    // Ends the accept and every connection of this input.
    void stop() {
        stopped_ = true;
        boost::system::error_code ignored;
        acceptor_.cancel(ignored);
        for (auto& weak : connections_)
            if (auto socket = weak.lock()) socket->close(ignored);
        connections_.clear();
    }

private:
    using Socket = boost::asio::ip::tcp::socket;

    boost::asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec || stopped_) co_return;
            auto shared = std::make_shared<Socket>(std::move(socket));
            connections_.push_back(shared);
            boost::asio::co_spawn(io_, serve(this, shared), boost::asio::detached);
        }
    }

    const Answer* answer_for(std::string_view target) {
        for (Route& route : routes_) {
            if (!target.starts_with(route.prefix)) continue;
            if (route.answers.empty()) return nullptr;
            const std::size_t at = route.next < route.answers.size() ? route.next++ : route.answers.size() - 1;
            return &route.answers[at];
        }
        return nullptr;
    }

    // Static, with the peer as a parameter: the frame must not refer to a `this` that ends first.
    static boost::asio::awaitable<void> serve(FakePeer* self, std::shared_ptr<Socket> socket) {
        namespace http = boost::beast::http;
        constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
        boost::beast::flat_buffer buffer;
        boost::system::error_code ignored;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            auto [ec, n] = co_await http::async_read(*socket, buffer, parser, tuple);
            if (ec || self->stopped_) break;
            ++self->requests_;
            const Answer* answer = self->answer_for(parser.get().target());
            if (!answer) break;
            bool written = true;
            for (std::size_t i = 0; i < answer->pieces.size() && written; ++i) {
                if (answer->pieces[i].after_wait) {
                    boost::asio::steady_timer wait(self->io_, WAIT_TIME);
                    co_await wait.async_wait(tuple);
                } else if (i > 0) {
                    for (int turn = 0; turn < 4; ++turn) co_await boost::asio::post(boost::asio::use_awaitable);
                }
                if (self->stopped_) break;
                const std::string_view piece = answer->pieces[i].bytes;
                auto [write_ec, written_n] =
                    co_await boost::asio::async_write(*socket, boost::asio::buffer(piece.data(), piece.size()), tuple);
                written = !write_ec && !self->stopped_;
            }
            if (!written || !answer->keep_open) break;
        }
        // The sending side ends first and what the client still sends is read and dropped: a
        // socket closed with unread bytes would reset the connection, which can discard answer
        // bytes that the client has not read yet.
        socket->shutdown(Socket::shutdown_send, ignored);
        char sink[4096];
        while (!self->stopped_) {
            auto [ec, n] = co_await socket->async_read_some(boost::asio::buffer(sink), tuple);
            if (ec) break;
        }
        socket->close(ignored);
    }

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::vector<Route> routes_;
    std::vector<std::weak_ptr<Socket>> connections_;
    std::size_t requests_ = 0;
    bool stopped_ = false;
};

}  // namespace gatrix::fuzz
