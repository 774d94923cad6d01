#include "server/passthrough.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/pct_string_view.hpp>

#include "http/cancellation.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "server/adapter.hpp"
#include "server/endpoints.hpp"
#include "server/request_body.hpp"
#include "server/streaming.hpp"
#include "server/upstream.hpp"

namespace gatrix::server {
namespace {

constexpr const char* LOG_TARGET = "gatrix::server";

// The segment with its percent-escapes decoded; nothing when an escape is malformed.
std::optional<std::string> decode_segment(std::string_view segment) {
    const auto escaped = boost::urls::make_pct_string_view(segment);
    if (!escaped) return std::nullopt;
    return escaped->decode();
}

// The chat route's answer to a body over the limit.
http::Response body_too_large_response() {
    metrics::count_refused(413);
    http::Response response;
    response.status = 413;
    response.headers.push_back({"content-type", std::string(PLAIN_TEXT_CONTENT_TYPE)});
    response.body = std::string(BODY_TOO_LARGE);
    return response;
}

// Gatrix's own answer on the road: the protocol's error shape when there is one.
http::Response relay_error(const ProtocolAdapter* protocol, const Error& error) {
    return protocol != nullptr ? protocol->error_response(error) : error_response(error);
}

}  // namespace

std::expected<std::string, std::string> relayed_suffix(std::string_view target) {
    const std::size_t query = target.find('?');
    const std::string_view path = target.substr(0, query);
    if (!path.starts_with(RELAYED_PREFIX)) return std::unexpected("not a /v1/ path");
    std::string_view rest = path.substr(RELAYED_PREFIX.size());
    while (true) {
        const std::size_t slash = rest.find('/');
        const auto decoded = decode_segment(rest.substr(0, slash));
        if (!decoded) return std::unexpected("malformed percent-encoding in the path");
        if (*decoded == "." || *decoded == "..") return std::unexpected("dot segments in the path");
        if (decoded->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
            return std::unexpected("encoded slash, backslash or NUL in the path");
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return std::string(target.substr(RELAYED_PREFIX.size() - 1));
}

boost::asio::awaitable<http::Response> relay_other_path(std::shared_ptr<const AppState> state,
                                                        http::Request request,
                                                        const ProtocolAdapter* protocol,
                                                        std::string base_url) {
    auto suffix = relayed_suffix(request.target);
    if (!suffix) {
        GATRIX_WARN(LOG_TARGET, "Refused to relay the client's {} {}: {}", log::field(request.method),
                    log::field(request.path), log::field(suffix.error()));
        co_return relay_error(protocol, Error::invalid_request("Path not relayed: " + suffix.error()));
    }
    // The body was not kept: relaying the request without it would lose the upload and pass
    // the upstream's answer off as the client's success.
    if (request.body_too_large) {
        GATRIX_INFO(LOG_TARGET, "Refused to relay {} {}: the client's body passed server.max-request-bytes",
                    log::field(request.method), log::field(request.path));
        co_return body_too_large_response();
    }
    const std::string url = (protocol != nullptr ? base_url : state->config.server.upstream_url) + *suffix;
    const http::Header* content_type = http::find_header(request.headers, "content-type");
    http::Headers headers = upstream_request_headers(
        *state, request.headers,
        protocol != nullptr ? std::optional<std::string>() : capture_authorization(request.headers),
        content_type != nullptr ? std::optional<std::string_view>(content_type->value) : std::nullopt);
    if (protocol != nullptr) protocol->credential_headers(request.headers, headers);
    // The listed or matched headers may hold it already.
    if (const http::Header* accept = http::find_header(request.headers, "accept");
        accept != nullptr && http::find_header(headers, "accept") == nullptr)
        headers.push_back(*accept);

    auto upstream =
        co_await state->http_client.send(request.method, url, std::move(headers), std::move(request.body));
    if (!upstream) {
        // A client that left cancelled the exchange itself: that is no upstream failure.
        if (http::cancelled(co_await boost::asio::this_coro::cancellation_state)) {
            GATRIX_DEBUG(LOG_TARGET, "Relaying {} {} ended: the client left before the upstream's answer",
                         log::field(request.method), log::field(request.path));
        } else {
            GATRIX_WARN(LOG_TARGET, "Upstream failed to answer the relayed {} {}: {}",
                        log::field(request.method), log::field(request.path),
                        log::field(upstream.error().message));
        }
        co_return relay_error(protocol,
                              Error::upstream(std::string(CALL_UPSTREAM_FAILED) + upstream.error().message));
    }
    GATRIX_INFO(LOG_TARGET, "Relayed {} {} -> {}", log::field(request.method), log::field(request.path),
                upstream->status());

    http::Response response;
    response.status = upstream->status();
    if (const http::Header* type = http::find_header(upstream->headers(), "content-type"))
        response.headers.push_back({"content-type", type->value});
    copy_response_headers(*state, upstream->headers(), response.headers);
    if (protocol != nullptr) {
        for (const http::Header& header : upstream->headers()) {
            if (protocol->returns_header(header.name) &&
                http::find_header(response.headers, header.name) == nullptr)
                response.headers.push_back(header);
        }
    }
    response.stream = std::make_unique<UpstreamRelay>(std::move(*upstream));
    co_return response;
}

}  // namespace gatrix::server
