#include "http/client_connection.hpp"

#include <fmt/format.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <utility>

#include "http/client_tls.hpp"
#include "http/read_hint.hpp"

namespace gatrix::http {

using namespace client_detail;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Response heads larger than this are refused; Beast's default (8 KiB) is too tight for some
// gateways' cookie and tracing headers.
constexpr std::uint32_t MAX_RESPONSE_HEAD_BYTES = 64 * 1024;
// How much of a known Content-Length is reserved up front; larger bodies grow as they arrive.
constexpr std::size_t MAX_RESERVE_BYTES = 8 * 1024 * 1024;
constexpr std::size_t READ_STEP_BYTES = 16 * 1024;
// The most one read of the connection asks for.
constexpr std::size_t MAX_READ_BYTES = 64 * 1024;

std::string cause_text(const boost::system::error_code& ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) return "connection closed by the server";
    if (ec == bhttp::error::partial_message || ec == asio::ssl::error::stream_truncated)
        return "connection closed in the middle of the response";
    return ec.message();
}

// Waits for a name lookup, but no later than `deadline`. The lookup itself cannot be interrupted
// (it runs getaddrinfo on a helper thread), so on expiry it is left to finish on its own.
struct ResolveWait {
    explicit ResolveWait(const asio::any_io_executor& ex) : wake(ex), resolver(ex) {}
    asio::steady_timer wake;
    tcp::resolver resolver;
    bool done = false;
    boost::system::error_code ec;
    tcp::resolver::results_type results;
};

// Waiting for a connection registers its socket with the event loop for writability as well,
// and there it would stay: every acknowledgement from the peer would then wake the loop for
// nothing, once or twice per exchange. The connected socket is registered anew, for reading only
// (a write that has to wait adds writability back, as on any socket).
std::expected<void, boost::system::error_code> register_for_reading(tcp::socket& socket,
                                                                    const tcp& protocol) {
    boost::system::error_code ec;
    const auto native = socket.release(ec);
    if (ec) return std::unexpected(ec);
    socket.assign(protocol, native, ec);
    if (ec) {
        ::close(native);
        return std::unexpected(ec);
    }
    return {};
}

// The transport's plain or TLS stream behind one type, for writing the request. Asio's composed
// write is a large template; instantiated for both kinds of stream it made this the slowest file of
// the build by far. Through this type it is compiled once, and only the primitive operation below,
// which is small, knows which stream it runs on. Handlers keep their executor, allocator and
// cancellation slot through asio::any_completion_handler.
class AnyStream {
public:
    using executor_type = asio::any_io_executor;
    using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    explicit AnyStream(Transport& transport) : t_(transport) {}
    executor_type get_executor() const noexcept { return t_.executor; }

    // Writes from the first buffers of the sequence, at most MAX_WRITE_BUFFERS of them: a
    // write_some may write fewer bytes than offered, and the caller writes the rest after.
    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                BufferList list;
                for (auto it = asio::buffer_sequence_begin(b);
                     it != asio::buffer_sequence_end(b) && list.count < list.items.size(); ++it)
                    list.items[list.count++] = *it;
                write_some(list, Handler(std::move(handler)));
            },
            token, buffers);
    }

private:
    struct BufferList {
        std::array<asio::const_buffer, 16> items;
        std::size_t count = 0;
        const asio::const_buffer* begin() const { return items.data(); }
        const asio::const_buffer* end() const { return items.data() + count; }
    };

    // The handler is bound to the executor it already runs on: in Boost 1.81 the executor that
    // any_completion_handler reports cannot be posted to by the TLS stream.
    void write_some(const BufferList& buffers, Handler handler) {
        if (t_.tls)
            t_.tls->async_write_some(buffers, asio::bind_executor(t_.executor, std::move(handler)));
        else
            t_.plain->async_write_some(buffers, asio::bind_executor(t_.executor, std::move(handler)));
    }

    Transport& t_;
};

}  // namespace

namespace client_detail {

void ResponseParser::on_request_impl(bhttp::verb, string_view, string_view, int, error_code& ec) {
    ec = bhttp::error::bad_version;  // a response parser never sees a request line
}

void ResponseParser::on_response_impl(int code, string_view, int, error_code&) {
    status_ = static_cast<unsigned>(code);
    headers_.reserve(16);
}

void ResponseParser::on_field_impl(bhttp::field, string_view name, string_view value, error_code&) {
    headers_.push_back(Header{std::string(name), std::string(value)});
}

void ResponseParser::on_header_impl(error_code&) {}

void ResponseParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

std::size_t ResponseParser::on_body_impl(string_view body, error_code& ec) {
    if (!body_data_) {
        ec = bhttp::error::need_buffer;
        return 0;
    }
    const std::size_t n = std::min(body.size(), body_room_);
    std::memcpy(body_data_, body.data(), n);
    body_data_ += n;
    body_room_ -= n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
}

void ResponseParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t ResponseParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
    return on_body_impl(body, ec);
}

void ResponseParser::on_finish_impl(error_code&) {}

std::string format_timeout(std::chrono::milliseconds timeout) {
    auto ms = timeout.count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    if (ms > 1000) return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
    return fmt::format("{}ms", ms);
}

Transport::Transport(asio::any_io_executor loop_executor, asio::ssl::context* tls_context)
    : Deadline(loop_executor, &close_when_due), executor(std::move(loop_executor)) {
    // Beast sizes each socket read by the buffer's free capacity (512 bytes when empty): start
    // with room for a whole step so a streamed body arrives in few, large pieces.
    buffer.reserve(READ_STEP_BYTES);
    if (tls_context)
        tls.emplace(executor, *tls_context);
    else
        plain.emplace(executor);
}

Transport::~Transport() = default;

void Transport::close() noexcept {
    boost::system::error_code ignored;
    tcp().socket().close(ignored);
}

void Transport::close_when_due(detail::Deadline& entry) noexcept {
    static_cast<Transport&>(entry).close();
}

}  // namespace client_detail

ClientConnection::ClientConnection(std::shared_ptr<ClientState> state,
                                   std::shared_ptr<const Destination> destination, Clock::time_point deadline)
    : state_(std::move(state)), destination_(std::move(destination)), deadline_(deadline) {}

ClientConnection::~ClientConnection() {
    // A fully read body has already handed the transport back; anything left mid-response is
    // closed so the server sees the exchange end at once.
    if (transport_) transport_->close();
}

void ClientConnection::attach(std::unique_ptr<Transport> transport) {
    if (transport_) transport_->close();
    transport_ = std::move(transport);
    parser_.reset();
    failed_stale_ = false;
}

char* ClientConnection::scratch(std::size_t size) {
    if (scratch_size_ < size) {
        scratch_ = std::make_unique_for_overwrite<char[]>(size);  // read into at once: no need to zero it
        scratch_size_ = size;
    }
    return scratch_.get();
}

HttpError ClientConnection::io_error(std::string_view what, const boost::system::error_code& ec) const {
    return HttpError{fmt::format("request to {} failed: {}: {}", url(), what, cause_text(ec))};
}

HttpError ClientConnection::aborted_error() const {
    return HttpError{fmt::format("request to {} cancelled", url())};
}

HttpError ClientConnection::timeout_error() const {
    return HttpError{
        fmt::format("request to {} timed out after {}", url(), format_timeout(state_->options.total_timeout)),
        true};
}

asio::awaitable<std::expected<std::vector<tcp::endpoint>, HttpError>> ClientConnection::resolve(
    const Destination& destination) {
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(destination.host, ec);
    if (!ec) {
        endpoints.emplace_back(address, destination.port);
        co_return endpoints;
    }
    if (aborted_) co_return std::unexpected(aborted_error());
    auto executor = co_await asio::this_coro::executor;
    auto wait = std::make_shared<ResolveWait>(executor);
    wait->wake.expires_at(deadline_);
    wait->resolver.async_resolve(destination.host, std::to_string(destination.port),
                                 [wait](const boost::system::error_code& e, tcp::resolver::results_type r) {
                                     wait->done = true;
                                     wait->ec = e;
                                     wait->results = std::move(r);
                                     wait->wake.cancel();
                                 });
    resolving_ = &wait->wake;
    co_await wait->wake.async_wait(use_tuple);
    resolving_ = nullptr;
    // Inline connections see the caller's cancellation here instead of an abort.
    const bool caller_cancelled = cancelled(co_await asio::this_coro::cancellation_state);
    if (aborted_ || caller_cancelled) {
        wait->resolver.cancel();
        co_return std::unexpected(aborted_error());
    }
    if (!wait->done) {
        wait->resolver.cancel();
        co_return std::unexpected(timeout_error());
    }
    if (wait->ec)
        co_return std::unexpected(
            io_error(fmt::format("cannot resolve host {}", destination.host), wait->ec));
    for (const auto& entry : wait->results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty())
        co_return std::unexpected(
            HttpError{fmt::format("request to {} failed: host {} has no address", url(), destination.host)});
    co_return endpoints;
}

asio::awaitable<std::expected<void, HttpError>> ClientConnection::connect(const Destination& destination) {
    auto endpoints = co_await resolve(destination);
    if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
    if (aborted_) co_return std::unexpected(aborted_error());
    auto& t = *transport_;
    t.set_deadline(deadline_);
    auto [ec, endpoint] = co_await t.tcp().async_connect(*endpoints, use_tuple);
    if (ec) {
        if (ec == beast::error::timeout || past_deadline()) co_return std::unexpected(timeout_error());
        co_return std::unexpected(io_error(fmt::format("cannot connect to {}", destination.authority), ec));
    }
    t.reads_hinted = !t.tls && watch_reads_and_peer_end(t.tcp().socket());
    if (t.reads_hinted) {
        expect_nothing_yet(t.tcp().socket());  // the answer comes after the request: its first read waits
    } else if (auto registered = register_for_reading(t.tcp().socket(), endpoint.protocol()); !registered) {
        co_return std::unexpected(
            io_error(fmt::format("cannot connect to {}", destination.authority), registered.error()));
    }
    boost::system::error_code ignored;
    t.tcp().socket().set_option(tcp::no_delay(true), ignored);
    // A plain request is written at once when the socket takes it (see exchange): it must not block.
    if (!t.tls) t.tcp().socket().non_blocking(true, ignored);
    if (!t.tls) co_return std::expected<void, HttpError>{};

    SSL* ssl = t.tls->native_handle();
    if (auto prepared = prepare_tls_connection(ssl, destination.host, destination.host_is_ip); !prepared)
        co_return std::unexpected(
            HttpError{fmt::format("request to {} failed: {}", url(), prepared.error())});
    t.set_deadline(deadline_);
    auto [handshake_ec] = co_await t.tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (handshake_ec) {
        if (handshake_ec == beast::error::timeout || past_deadline())
            co_return std::unexpected(timeout_error());
        co_return std::unexpected(
            HttpError{fmt::format("request to {} failed: TLS handshake with {}: {}", url(),
                                  destination.authority, tls_failure_text(ssl, handshake_ec))});
    }
    co_return std::expected<void, HttpError>{};
}

asio::awaitable<std::expected<void, HttpError>> ClientConnection::exchange(const OutgoingRequest& request,
                                                                           const Destination& destination,
                                                                           bool fresh) {
    if (fresh) {
        auto connected = co_await connect(destination);
        if (!connected) co_return connected;
    }
    auto& t = *transport_;
    AnyStream stream(t);
    t.set_deadline(deadline_);
    const std::array<asio::const_buffer, 2> wire{asio::buffer(request.head), asio::buffer(request.body)};
    // A request usually fits in the socket's send buffer: written at once, it needs no trip
    // through the event loop. Only what is left is written asynchronously (and all of it over TLS).
    boost::system::error_code ec;
    beast::buffers_suffix rest(wire);
    if (!t.tls && t.tcp().socket().non_blocking()) {
        rest.consume(t.tcp().socket().write_some(wire, ec));
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    }
    if (!ec && asio::buffer_size(rest) > 0) {
        auto [write_ec, written] = co_await asio::async_write(stream, rest, use_tuple);
        ec = write_ec;
    }
    if (ec) {
        if (ec == beast::error::timeout || past_deadline()) co_return std::unexpected(timeout_error());
        failed_stale_ = !fresh;
        co_return std::unexpected(io_error("sending the request", ec));
    }

    bool saw_head = false;
    for (;;) {
        parser_.emplace();
        parser_->body_limit(boost::none);  // the caller decides how much body it wants
        parser_->header_limit(MAX_RESPONSE_HEAD_BYTES);
        t.set_deadline(deadline_);
        for (;;) {
            parse_buffered(t, ec);
            if (ec != bhttp::error::need_more) {
                if (ec || parser_->is_header_done()) break;
                continue;
            }
            co_await read_more(t, ec);
            if (ec || parser_->is_header_done()) break;  // done here: by the end of the connection
        }
        if (ec) {
            if (ec == beast::error::timeout || past_deadline()) co_return std::unexpected(timeout_error());
            failed_stale_ = !fresh && !saw_head && !parser_->got_some() && t.buffer.size() == 0;
            co_return std::unexpected(io_error("reading the response head", ec));
        }
        saw_head = true;
        // Interim answers (103 Early Hints and the like) precede the real one.
        unsigned code = parser_->status();
        if (code >= 200 || code == 101 || code < 100) break;
    }

    status_ = parser_->status();
    headers_ = std::move(parser_->headers());
    if (parser_->is_done()) end_body();
    co_return std::expected<void, HttpError>{};
}

void ClientConnection::end_body() {
    body_ended_ = true;
    if (parser_->keep_alive() && !past_deadline())
        state_->pool.give_back(std::move(transport_));
    else
        transport_->close();
}

asio::awaitable<std::expected<std::size_t, HttpError>> ClientConnection::read_piece(char* data,
                                                                                    std::size_t capacity) {
    if (body_ended_) co_return 0;
    if (failure_) co_return std::unexpected(*failure_);
    auto& t = *transport_;
    for (;;) {
        parser_->set_body_buffer(data, capacity);
        t.set_deadline(deadline_);
        boost::system::error_code ec;
        parse_buffered(t, ec);
        if (ec == bhttp::error::need_more) {
            // Nothing was parsed (a step that delivers body bytes never asks for more).
            co_await read_more(t, ec);
            if (!ec && !parser_->is_done()) continue;
        }
        if (ec == bhttp::error::need_buffer) ec = {};
        std::size_t filled = capacity - parser_->body_room();
        if (ec) {
            t.close();
            if (ec == beast::error::timeout || past_deadline())
                failure_ = timeout_error();
            else
                failure_ = io_error("reading the response body", ec);
            co_return std::unexpected(*failure_);
        }
        if (parser_->is_done()) end_body();  // `t` may be parked now: not touched below
        if (filled > 0 || body_ended_) co_return filled;
    }
}

void ClientConnection::parse_buffered(Transport& t, boost::system::error_code& ec) {
    if (t.buffer.size() == 0) {
        ec = bhttp::error::need_more;
        return;
    }
    const std::size_t used = parser_->put(t.buffer.data(), ec);
    t.buffer.consume(used);
}

asio::mutable_buffer ClientConnection::read_room(Transport& t, boost::system::error_code& ec) {
    // Asio reads into it at once when the socket may hold bytes, and otherwise waits for them
    // without first trying (after a read that emptied the socket).
    const std::size_t room = beast::read_size(t.buffer, MAX_READ_BYTES);
    if (room == 0) {
        ec = bhttp::error::buffer_overflow;
        return {};
    }
    ec = {};
    return t.buffer.prepare(room);
}

asio::awaitable<void> ClientConnection::read_more(Transport& t, boost::system::error_code& ec) {
    const auto room = read_room(t, ec);
    if (ec) co_return;
    std::size_t n = 0;
    if (t.tls)
        std::tie(ec, n) = co_await t.tls->async_read_some(room, use_tuple);
    else
        std::tie(ec, n) = co_await t.tcp().socket().async_read_some(room, use_tuple);
    received(t, n, ec);
}

void ClientConnection::received(Transport& t, std::size_t n, boost::system::error_code& ec) {
    t.buffer.commit(n);
    // Many TLS servers close without a close_notify; for a body that ends with the connection
    // that is how its end looks, not a cut.
    if (ec == asio::ssl::error::stream_truncated && parser_->need_eof()) ec = asio::error::eof;
    if (ec != asio::error::eof) return;
    // The end of the connection ends a response that runs until it (put_eof says whether this
    // one does); before any byte of a response it is the server closing.
    if (!parser_->got_some()) {
        ec = bhttp::error::end_of_stream;
        return;
    }
    ec = {};
    parser_->put_eof(ec);
}

std::size_t ClientConnection::take_buffered(char* data, std::size_t capacity) {
    if (body_ended_ || failure_ || !transport_) return 0;
    auto& t = *transport_;
    parser_->set_body_buffer(data, capacity);
    while (t.buffer.size() > 0 && parser_->body_room() > 0 && !parser_->is_done()) {
        boost::system::error_code ec;
        const std::size_t used = parser_->put(t.buffer.data(), ec);
        t.buffer.consume(used);
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) break;
        if (ec) {
            t.close();
            failure_ = io_error("reading the response body", ec);
            return 0;  // the next read reports it
        }
        if (used == 0) break;
    }
    const std::size_t filled = capacity - parser_->body_room();
    if (parser_->is_done()) end_body();  // `t` may be parked now
    return filled;
}

asio::awaitable<std::expected<bool, HttpError>> ClientConnection::read_rest(std::string& out,
                                                                            std::size_t limit) {
    const auto left = [this] { return parser_->content_length_remaining(); };
    const auto room = [&] { return out.size() < limit ? limit - out.size() : std::size_t{0}; };
    if (auto length = left()) {
        if (*length > room()) co_return false;  // known too long: nothing is read
        out.reserve(out.size() +
                    static_cast<std::size_t>(std::min<std::uint64_t>(*length, MAX_RESERVE_BYTES)));
    }
    for (;;) {
        if (out.size() > limit) co_return false;
        if (body_ended_) co_return true;
        // A sized body is read in steps that end with it, so the reserved room is never
        // outgrown; at most one byte past the limit is read.
        std::size_t step = READ_STEP_BYTES;
        if (auto length = left(); length && *length > 0 && *length < step)
            step = static_cast<std::size_t>(*length);
        if (room() < step) step = room() + 1;
        const std::size_t used = out.size();
        out.resize(used + step);
        // What the buffer already holds is taken without a read (and without a coroutine of
        // its own); a small answer usually came whole with its head.
        if (const std::size_t taken = take_buffered(out.data() + used, step); taken > 0 || body_ended_) {
            out.resize(used + taken);
            continue;
        }
        auto got = co_await read_piece(out.data() + used, step);
        if (!got) {
            out.resize(used);
            co_return std::unexpected(std::move(got.error()));
        }
        out.resize(used + *got);
        if (*got == 0) co_return true;
    }
}

}  // namespace gatrix::http
