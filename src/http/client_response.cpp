#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

#include "http/client.hpp"
#include "http/client_charset.hpp"
#include "http/client_connection.hpp"
#include "http/status.hpp"

namespace gatrix::http {

namespace asio = boost::asio;

namespace {

// Pieces handed out by next_chunk are at most this large; each is handed out as soon as any
// bytes of it arrived.
constexpr std::size_t CHUNK_BYTES = 16 * 1024;

HttpError unexpected_failure(const ClientConnection& conn, const std::exception& e) {
    return HttpError{fmt::format("request to {} failed: {}", conn.url(), e.what())};
}

}  // namespace

ClientResponse::ClientResponse(std::shared_ptr<ClientConnection> conn) : conn_(std::move(conn)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() {
    // A body left unread ends the exchange at once: the socket is closed from the transport's
    // loop, once the handler that destroys this object has returned.
    if (conn_ && !conn_->body_ended()) {
        auto executor = conn_->executor();
        asio::post(executor, [conn = std::move(conn_)] { conn->abort(); });
    }
}

unsigned ClientResponse::status() const {
    return conn_->status();
}

std::string ClientResponse::status_text() const {
    const unsigned code = conn_->status();
    const std::string_view phrase = reason_phrase(code);
    if (phrase.empty()) return fmt::format("{}", code);
    return fmt::format("{} {}", code, phrase);
}

const Headers& ClientResponse::headers() const {
    return conn_->headers();
}

asio::awaitable<std::expected<std::string, HttpError>> ClientResponse::read_all(std::size_t limit) {
    std::string body;
    try {
        if (conn_->body_failure()) co_return std::unexpected(*conn_->body_failure());
        if (conn_->body_ended()) co_return body;
        // No more than the limit and one byte is ever held.
        auto read = co_await conn_->read_rest(body, limit);
        if (!read) co_return std::unexpected(std::move(read.error()));
        if (!*read)
            co_return std::unexpected(
                HttpError{fmt::format("response body from {} exceeds {} bytes", conn_->url(), limit)});
    } catch (const std::exception& e) {
        co_return std::unexpected(unexpected_failure(*conn_, e));
    }
    co_return body;
}

asio::awaitable<std::expected<std::string, HttpError>> ClientResponse::read_text(std::size_t limit) {
    auto bytes = co_await read_all(limit);
    if (!bytes) co_return bytes;
    const Header* content_type = find_header(conn_->headers(), "content-type");
    try {
        co_return client_detail::decode_body_text(*bytes,
                                                  content_type ? content_type->value : std::string_view());
    } catch (const std::exception& e) {
        co_return std::unexpected(unexpected_failure(*conn_, e));
    }
}

std::optional<std::string> ClientResponse::take_buffered() {
    char* piece = conn_->scratch(CHUNK_BYTES);
    const std::size_t n = conn_->take_buffered(piece, CHUNK_BYTES);
    if (n == 0) return std::nullopt;
    return std::string(piece, n);
}

bool ClientResponse::body_ended() const {
    return conn_->body_ended();
}

asio::awaitable<std::expected<std::optional<std::string>, HttpError>> ClientResponse::next_chunk() {
    using Result = std::expected<std::optional<std::string>, HttpError>;
    try {
        if (conn_->body_failure()) co_return std::unexpected(*conn_->body_failure());
        if (conn_->body_ended()) co_return Result(std::nullopt);
        char* piece = conn_->scratch(CHUNK_BYTES);
        auto read = co_await conn_->read_piece(piece, CHUNK_BYTES);
        if (!read) co_return std::unexpected(std::move(read.error()));
        if (*read == 0) co_return Result(std::nullopt);
        co_return Result(std::in_place, std::in_place, piece, *read);
    } catch (const std::exception& e) {
        co_return std::unexpected(unexpected_failure(*conn_, e));
    }
}

}  // namespace gatrix::http
