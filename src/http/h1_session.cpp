#include "http/h1_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <charconv>
#include <cstring>

#include "http/status.hpp"

namespace gatrix::http::detail {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

namespace {

constexpr std::size_t READ_BYTES = READ_BUFFER_BYTES;
constexpr std::size_t BODY_READ_BYTES = 64 * 1024;
constexpr std::string_view CONTINUE_100 = "HTTP/1.1 100 Continue\r\n\r\n";
// After a refusal or an oversized body the client may still be sending. Closing with its bytes
// unread would reset the connection, and a client busy sending would then never read the answer:
// what it sends is read and dropped until it ends its side or the time is up (however much it
// sends: a cap on the bytes would reset a large upload's connection just the same).
constexpr auto LINGER_TIME = std::chrono::seconds(1);
constexpr std::size_t LINGER_READ_BYTES = 16 * 1024;

bool asks_to_close(const Headers& headers) {
    const Header* h = find_header(headers, "connection");
    return h && iequals(h->value, "close");
}

}  // namespace

asio::awaitable<bool> serve_http1(Connection& connection, ReadBuffer already_read) {
    // Not a coroutine: the session's own run is what the caller awaits, with no frame between.
    if (!connection.h1)
        connection.h1 =
            std::allocate_shared<H1Session>(SlotAllocator<H1Session>(), connection, std::move(already_read));
    return connection.h1->run(connection.h1);
}

asio::mutable_buffer http1_idle_buffer(Connection& connection) {
    return connection.h1->idle_buffer();
}

void http1_idle_read(Connection& connection, std::size_t n) {
    connection.h1->idle_read(n);
}

void http1_settle(Connection& connection) {
    connection.h1->settle();
}

AtHand http1_answer_at_hand(Connection& connection) {
    return connection.h1->answer_at_hand();
}

asio::mutable_buffer H1Session::idle_buffer() {
    // Between requests a keep-alive connection keeps a read buffer of READ_BYTES (a larger one is
    // given back), and none once it has settled (see park in server_connection.cpp).
    if (buffer_.capacity() > READ_BYTES) buffer_.shrink_to_fit();
    // The head's string goes now, not when the connection settles: freed then, it would leave a
    // hole in the heap that nothing fills while connections idle.
    std::string().swap(head_);
    return buffer_.prepare(READ_BYTES);
}

void H1Session::idle_read(std::size_t n) {
    buffer_.commit(n);
}

void H1Session::settle() {
    release_to_system(buffer_);  // empty: nothing of a request has come
}

H1Session::H1Session(Connection& connection, ReadBuffer&& already_read)
    : c_(connection),
      limits_(connection.context->limits),
      buffer_(std::move(already_read)),
      watch_(std::allocate_shared<Watch>(SlotAllocator<Watch>(), connection.socket.get_executor())) {
    watch_->session = this;
    // The watch reads what has arrived without waiting for more.
    boost::system::error_code ignored;
    c_.socket.non_blocking(true, ignored);
}

H1Session::~H1Session() {
    watch_->cancel();
    watch_->session = nullptr;
}

asio::awaitable<bool> H1Session::run(std::shared_ptr<H1Session> /*self*/) {
    for (;;) {
        // What answer_at_hand left: the rest of its answer goes first, then the request it
        // parsed and did not answer.
        std::unique_ptr<Pending> pending = std::move(pending_);
        if (pending && !pending->unsent.empty()) {
            const bool sent = co_await write_all(pending->unsent);
            if (!sent || pending->close_after_unsent) co_return false;
            continue;  // the next request, if any, is in the buffer
        }
        std::optional<H1RequestParser> own_parser;
        H1RequestParser& parser = pending ? *pending->parser : own_parser.emplace(limits_);
        // A keep-alive request is usually all at hand when the session runs again: its head is
        // parsed here, and only a head still incomplete needs the reading coroutine.
        std::size_t consumed = 0;
        std::optional<Read> parsed;
        if (pending) {
            consumed = pending->consumed;
            parsed = pending->read;
        } else if (buffer_.size() > 0) {
            c_.watchdog.arm(limits_.head_timeout);
            parsed = parse_head(parser, consumed);
        }
        Read head;
        if (parsed)
            head = *parsed;
        else
            head = co_await read_head(parser, consumed);
        if (head == Read::Idle) co_return true;
        if (head == Read::Closed) co_return false;
        if (head != Read::Ok) {
            co_await refuse(head == Read::HeadTooLarge ? 431 : 400);
            co_return false;
        }
        Tracker::Request in_flight(*c_.context->tracker);
        bool keep_alive = parser.keep_alive();
        if (parser.expects_continue() && !parser.is_done() && !parser.body_too_large()) {
            const bool sent = co_await write_all(CONTINUE_100);
            if (!sent) co_return false;
        }
        const Read body = co_await read_body(parser);
        if (body == Read::Closed) co_return false;
        if (body != Read::Ok) {
            co_await refuse(body == Read::TimedOut ? 408 : 400);
            co_return false;
        }
        // The rest of an oversized body is never read, so nothing after it can be parsed.
        const bool too_large = parser.body_too_large();
        if (too_large) keep_alive = false;
        const bool head_only = parser.request().method == "HEAD";

        c_.watchdog.disarm();  // the handler takes as long as it takes
        std::optional<Response> handled = co_await handle(std::move(parser.request()));
        if (!handled) co_return false;
        Response& response = *handled;
        if (asks_to_close(response.headers)) keep_alive = false;
        // A server winding down takes no further request on this connection.
        if (c_.context->tracker->draining()) keep_alive = false;
        const bool went_on = co_await answer(response, parser, head_only, keep_alive);
        stop_watching();  // still on when a streamed answer was not relayed
        response.stream.reset();
        if (!went_on || client_gone_) co_return false;
        if (!keep_alive || c_.context->tracker->draining()) {
            in_flight.reset();  // answered: a winding-down server need not wait for the drain
            if (too_large) co_await linger();
            co_return false;
        }
    }
}

AtHand H1Session::answer_at_hand() {
    const QuickHandler& quick = c_.context->quick;
    // Only requests that cannot have a body are tried: any other goes to the coroutine as it is.
    const auto bodyless_method = [this] {
        const std::string_view at_hand(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        return at_hand.starts_with("GET ") || at_hand.starts_with("HEAD ") || at_hand.starts_with("OPTIONS ");
    };
    while (buffer_.size() > 0) {
        if (!quick || !bodyless_method()) return AtHand::Run;
        // A request answered here leaves its record to the next one of this thread.
        static thread_local std::unique_ptr<Pending> spare;
        auto pending = spare ? std::move(spare) : std::make_unique<Pending>();
        pending->consumed = 0;
        H1RequestParser& parser = pending->parser.emplace(limits_);
        c_.watchdog.arm(limits_.head_timeout);
        pending->read = parse_head(parser, pending->consumed);
        const auto hand_over = [&] {
            pending_ = std::move(pending);
            return AtHand::Run;
        };
        if (pending->read != Read::Ok || !parser.is_done() || parser.expects_continue() ||
            parser.body_too_large())
            return hand_over();
        std::optional<Response> answered;
        try {
            answered = quick(parser.request());
        } catch (const std::exception&) {
            // The handler meets the same failure and answers it as it does any other.
        }
        if (!answered || answered->stream) return hand_over();

        Tracker::Request in_flight(*c_.context->tracker);
        Response& response = *answered;
        bool keep_alive =
            parser.keep_alive() && !asks_to_close(response.headers) && !c_.context->tracker->draining();
        // Written at once (what the socket does not take is copied below): the head goes into a
        // string of the thread's, and an idle connection keeps none.
        static thread_local std::string head;
        const bool send_body =
            build_head(head, response, parser.version(), parser.request().method == "HEAD", keep_alive);
        const std::array<asio::const_buffer, 2> buffers{
            asio::buffer(head), send_body ? asio::buffer(response.body) : asio::const_buffer()};
        boost::system::error_code ec;
        const std::size_t written = c_.socket.write_some(buffers, ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return AtHand::Ended;
        const std::size_t total = asio::buffer_size(buffers);
        if (written < total) {
            // The socket took part of it: the coroutine writes the rest.
            auto rest = std::make_unique<Pending>();
            boost::beast::buffers_suffix unsent(buffers);
            unsent.consume(written);
            rest->unsent.resize(total - written);
            asio::buffer_copy(asio::buffer(rest->unsent), unsent);
            rest->close_after_unsent = !keep_alive;
            pending_ = std::move(rest);
            return AtHand::Run;
        }
        if (!keep_alive) return AtHand::Ended;
        pending->parser.reset();
        spare = std::move(pending);
    }
    if (peer_done_) return AtHand::Ended;
    c_.watchdog.arm(limits_.idle_timeout);
    return AtHand::Idle;
}

std::optional<H1Session::Read> H1Session::parse_head(H1RequestParser& parser, std::size_t& consumed) {
    boost::beast::error_code ec;
    const std::size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    consumed += used;
    if (ec == beast_http::error::header_limit) return Read::HeadTooLarge;
    if (ec && ec != beast_http::error::need_more) return Read::Malformed;
    if (parser.is_header_done()) return Read::Ok;
    if (consumed + buffer_.size() > limits_.max_header_bytes) return Read::HeadTooLarge;
    return std::nullopt;
}

asio::awaitable<H1Session::Read> H1Session::read_head(H1RequestParser& parser, std::size_t consumed) {
    // The bytes at hand, if any, hold no whole head: the caller has parsed them, and armed the
    // head's time-out (once the request's first byte is in, the whole head must follow within
    // `head_timeout`). A keep-alive connection may wait `idle_timeout` for its next request.
    if (consumed == 0 && buffer_.size() == 0) {
        c_.watchdog.arm(limits_.idle_timeout);
        // Waiting for a request with nothing of it read is the idle wait: the connection's
        // owner does it without this coroutine (see idle_buffer).
        if (!peer_done_) co_return Read::Idle;
    }
    for (;;) {
        if (peer_done_) co_return Read::Closed;
        auto [ec, n] = co_await c_.socket.async_read_some(buffer_.prepare(READ_BYTES),
                                                          asio::as_tuple(asio::use_awaitable));
        if (ec) {
            peer_done_ = true;
            co_return Read::Closed;
        }
        buffer_.commit(n);
        if (auto parsed = parse_head(parser, consumed)) co_return *parsed;
    }
}

asio::awaitable<H1Session::Read> H1Session::read_body(H1RequestParser& parser) {
    if (parser.is_done() || parser.body_too_large()) co_return Read::Ok;
    parser.eager(true);
    // The body may pause but not stop, and not trickle in for ever: each read must come within
    // `body_stall_timeout`, and the whole body within `body_timeout`.
    const auto whole_by = DeadlineClock::now() + limits_.body_timeout;
    const auto arm = [&] {
        c_.watchdog.arm_interrupt_until(
            std::min(whole_by, DeadlineClock::now() + limits_.body_stall_timeout));
    };
    const auto failed = [&] { return c_.watchdog.take_interrupted() ? Read::TimedOut : Read::Closed; };
    for (;;) {
        arm();
        if (buffer_.size() > 0) {
            boost::beast::error_code ec;
            const std::size_t used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (parser.body_too_large() || parser.is_done()) {
                c_.watchdog.disarm();
                co_return Read::Ok;
            }
            if (ec && ec != beast_http::error::need_more) co_return Read::Malformed;
        }
        if (!parser.chunked()) {
            // The rest of a sized body goes straight into the request, bypassing the buffer.
            auto remaining = static_cast<std::size_t>(parser.content_length_remaining().value_or(0));
            std::string& body = parser.request().body;
            std::size_t have = body.size();
            if (peer_done_) co_return Read::Closed;
            body.resize(have + remaining);
            while (remaining > 0) {
                auto [ec, n] = co_await c_.socket.async_read_some(asio::buffer(body.data() + have, remaining),
                                                                  asio::as_tuple(asio::use_awaitable));
                if (ec) {
                    body.resize(have);
                    const Read why = failed();
                    if (why == Read::Closed) peer_done_ = true;
                    co_return why;
                }
                have += n;
                remaining -= n;
                arm();
            }
            c_.watchdog.disarm();
            co_return Read::Ok;
        }
        if (buffer_.size() > limits_.max_header_bytes + BODY_READ_BYTES) co_return Read::Malformed;
        if (peer_done_) co_return Read::Closed;
        auto [ec, n] = co_await c_.socket.async_read_some(buffer_.prepare(BODY_READ_BYTES),
                                                          asio::as_tuple(asio::use_awaitable));
        if (ec) {
            const Read why = failed();
            if (why == Read::Closed) peer_done_ = true;
            co_return why;
        }
        buffer_.commit(n);
    }
}

asio::awaitable<bool> H1Session::write_all(std::string_view first, std::string_view second) {
    // Not a coroutine: the caller awaits the gathering write itself, with no frame in between.
    return write_piece(first, second, false, false);
}

bool H1Session::build_head(std::string& head, Response& response, int version, bool head_only,
                           bool& keep_alive) {
    if (response.status < 100 || response.status > 999) response.status = 500;
    const bool http10 = version < 11;
    const bool streamed = response.stream != nullptr;
    // An HTTP/1.0 client cannot read chunks: its streamed body ends with the connection.
    if (streamed && http10 && !head_only) keep_alive = false;

    std::array<char, 24> status_digits;
    const auto status_end =
        std::to_chars(status_digits.data(), status_digits.data() + status_digits.size(), response.status).ptr;
    const std::string_view status(status_digits.data(),
                                  static_cast<std::size_t>(status_end - status_digits.data()));
    const std::string_view reason = reason_phrase(response.status);
    std::array<char, 24> length_digits;
    std::string_view length;
    std::string_view framing;
    const bool bodyless = has_no_body(response.status);
    if (!bodyless && streamed) {
        if (!http10) framing = "Transfer-Encoding: chunked\r\n";
    } else if (!bodyless) {
        framing = "Content-Length: ";
        const auto end = std::to_chars(length_digits.data(), length_digits.data() + length_digits.size(),
                                       response.body.size())
                             .ptr;
        length = std::string_view(length_digits.data(), static_cast<std::size_t>(end - length_digits.data()));
    }
    std::string_view connection;
    if (!keep_alive)
        connection = "Connection: close\r\n";
    else if (http10)
        connection = "Connection: keep-alive\r\n";

    // Written in one pass into room for all of it (the fields left out only leave room unused).
    constexpr std::string_view VERSION = "HTTP/1.1 ";
    std::size_t room = VERSION.size() + status.size() + 1 + reason.size() + 2 + framing.size() +
                       length.size() + 2 + connection.size() + 2;
    for (const auto& h : response.headers) room += h.name.size() + h.value.size() + 4;
    head.clear();
    head.resize_and_overwrite(room, [&](char* out, std::size_t) {
        char* p = out;
        const auto put = [&p](std::string_view text) {
            if (text.empty()) return;  // an empty view may hold no pointer, which memcpy must not get
            std::memcpy(p, text.data(), text.size());
            p += text.size();
        };
        put(VERSION);
        put(status);
        *p++ = ' ';
        put(reason);
        put("\r\n");
        for (const auto& h : response.headers) {
            if (is_hop_by_hop_header(h.name)) continue;
            put(h.name);
            put(": ");
            put(h.value);
            put("\r\n");
        }
        if (!framing.empty()) {
            put(framing);
            if (!length.empty()) {
                put(length);
                put("\r\n");
            }
        }
        put(connection);
        put("\r\n");
        return static_cast<std::size_t>(p - out);
    });
    return !head_only && !bodyless;
}

asio::awaitable<bool> H1Session::answer(Response& response, const H1RequestParser& parser, bool head_only,
                                        bool& keep_alive) {
    // Not a coroutine: a whole answer is one write that the caller awaits directly.
    const bool send_body = build_head(head_, response, parser.version(), head_only, keep_alive);
    if (!response.stream || !send_body)
        return write_all(head_, send_body ? std::string_view(response.body) : std::string_view());
    return answer_streamed(*response.stream, parser.version() >= 11);
}

asio::awaitable<bool> H1Session::answer_streamed(BodySource& stream, bool chunked) {
    // A first piece already at hand goes out with the head (and, when it is the whole body, the
    // end of the body too).
    if (auto first = stream.take_ready()) {
        const bool last = stream.at_end();
        const bool sent = co_await write_piece(head_, *first, chunked, last);
        if (!sent) co_return false;
        if (last) co_return true;  // a client gone meanwhile is seen by the caller
    } else {
        const bool sent = co_await write_all(head_);
        if (!sent) co_return false;
    }
    const Relay end = co_await relay(stream, chunked);
    co_return end == Relay::Complete;
}

asio::awaitable<void> H1Session::refuse(unsigned status) {
    Response refusal;
    refusal.status = status;
    bool keep_alive = false;
    build_head(head_, refusal, 11, false, keep_alive);  // "Content-Length: 0", "Connection: close"
    const bool sent = co_await write_all(head_);
    if (sent) co_await linger();
}

asio::awaitable<void> H1Session::linger() {
    boost::system::error_code ignored;
    c_.socket.shutdown(Socket::shutdown_send, ignored);
    // A passed deadline closes the socket, which ends the read.
    c_.watchdog.arm(std::chrono::duration_cast<std::chrono::milliseconds>(LINGER_TIME));
    std::array<char, LINGER_READ_BYTES> sink;
    for (;;) {
        auto [ec, n] =
            co_await c_.socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

}  // namespace gatrix::http::detail
