#pragma once
// Internal: an HTTP/1.1 request parser that fills a Request directly (no intermediate field
// container) and applies the server's limits while it parses.

#include <boost/beast/http/basic_parser.hpp>

#include "http/server.hpp"

namespace gatrix::http::detail {

// One parser per request (Beast parsers are single-use). Not thread-safe.
//
// Limits: more than `max_header_count` fields fails with `error::header_limit`, as does a head
// over `max_header_bytes` (Beast counts the unparsed window; the connection also counts what it
// has consumed). A body over `max_body_bytes` sets `body_too_large` and fails with
// `error::body_limit`; a Content-Length over the limit sets it as soon as the head is parsed, so
// the body need not be read at all.
class H1RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    explicit H1RequestParser(const ServerLimits& limits);

    Request& request() { return request_; }
    bool body_too_large() const { return body_too_large_; }
    // "Expect: 100-continue" was sent.
    bool expects_continue() const { return expects_continue_; }
    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    int version() const { return version_; }

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                         error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code& ec) override;
    void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
    void on_finish_impl(error_code& ec) override;

    std::size_t append_body(string_view body, error_code& ec);

    Request request_;
    std::size_t max_header_count_;
    std::size_t max_body_bytes_;
    bool body_too_large_ = false;
    bool expects_continue_ = false;
    bool transfer_encoded_ = false;
    unsigned host_count_ = 0;
    int version_ = 11;
};

}  // namespace gatrix::http::detail
