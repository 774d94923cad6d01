#include "http/h1_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <limits>

#include "http/server_connection.hpp"

namespace gatrix::http::detail {

namespace http = boost::beast::http;

H1RequestParser::H1RequestParser(const ServerLimits& limits)
    : max_header_count_(limits.max_header_count), max_body_bytes_(limits.max_body_bytes) {
    // The body limit is ours (see append_body): Beast's would refuse before the handler saw
    // the request.
    body_limit(boost::none);
    const auto cap = static_cast<std::size_t>(std::numeric_limits<std::uint32_t>::max());
    header_limit(static_cast<std::uint32_t>(std::min(limits.max_header_bytes, cap)));
}

void H1RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                      error_code&) {
    request_.headers.reserve(16);
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.path.assign(path_of(request_.target));
    version_ = version;
}

void H1RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
    ec = http::error::bad_method;  // a request parser never sees a status line
}

void H1RequestParser::on_field_impl(http::field field, string_view name, string_view value, error_code& ec) {
    if (request_.headers.size() >= max_header_count_) {
        ec = http::error::header_limit;
        return;
    }
    if (field == http::field::expect && iequals(value, "100-continue")) expects_continue_ = true;
    if (field == http::field::transfer_encoding) transfer_encoded_ = true;
    if (field == http::field::host) ++host_count_;
    request_.headers.push_back(Header{std::string(name), std::string(value)});
}

void H1RequestParser::on_header_impl(error_code& ec) {
    // An HTTP/1.1 request names exactly one host; two leave it open which one is meant.
    if (host_count_ > 1 || (host_count_ == 0 && version_ >= 11)) {
        ec = http::error::bad_field;
        return;
    }
    // Without chunked as the last coding a request body has no knowable end.
    if (transfer_encoded_ && !chunked()) {
        ec = http::error::bad_transfer_encoding;
        return;
    }
    if (auto length = content_length(); length && *length > max_body_bytes_)
        body_too_large_ = request_.body_too_large = true;
}

void H1RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                        error_code& ec) {
    if (body_too_large_) {
        ec = http::error::body_limit;
        return;
    }
    // A declared length is a promise, not bytes: room for more than a little comes as they arrive.
    constexpr std::uint64_t MAX_RESERVE = 1024 * 1024;
    if (content_length)
        request_.body.reserve(static_cast<std::size_t>(std::min(*content_length, MAX_RESERVE)));
}

std::size_t H1RequestParser::on_body_impl(string_view body, error_code& ec) {
    return append_body(body, ec);
}

void H1RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t H1RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
    return append_body(body, ec);
}

void H1RequestParser::on_finish_impl(error_code&) {}

std::size_t H1RequestParser::append_body(string_view body, error_code& ec) {
    if (body_too_large_ || request_.body.size() + body.size() > max_body_bytes_) {
        body_too_large_ = request_.body_too_large = true;
        std::string().swap(request_.body);
        ec = http::error::body_limit;
        return 0;
    }
    request_.body.append(body.data(), body.size());
    return body.size();
}

}  // namespace gatrix::http::detail
