#include "server/upstream.hpp"

#include <algorithm>

#include "metrics/metrics.hpp"
#include "text/ascii.hpp"

namespace gatrix::server {

namespace {

// A configured header name: exact (any letter case), or a prefix when it ends in '*' ("*" alone
// takes every name).
bool name_matches(std::string_view pattern, std::string_view name) {
    if (pattern.ends_with('*')) {
        pattern.remove_suffix(1);
        return name.size() >= pattern.size() && http::iequals(name.substr(0, pattern.size()), pattern);
    }
    return http::iequals(pattern, name);
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && http::iequals(text.substr(0, prefix.size()), prefix);
}

// Whether a "connection" header of the client lists `name`: such a header was meant for Gatrix
// alone (RFC 9110, 7.6.1), whatever its name.
bool named_by_connection(const http::Headers& client_headers, std::string_view name) {
    for (const http::Header& header : client_headers) {
        if (!http::iequals(header.name, "connection")) continue;
        std::string_view rest = header.value;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            if (http::iequals(text::trim(rest.substr(0, comma)), name)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

// Client headers that no pattern passes on: those of the client's own connection and of its
// body's framing, the ones Gatrix sets for the upstream itself, and Gatrix's own.
bool never_passed(std::string_view name) {
    return config::is_hop_by_hop_header(name) || http::iequals(name, "authorization") ||
           http::iequals(name, "content-type") || http::iequals(name, "accept-encoding") ||
           http::iequals(name, "expect") || http::iequals(name, "http2-settings") ||
           starts_with_icase(name, "x-gatrix-");
}

}  // namespace

http::Headers upstream_request_headers(const AppState& state, const http::Headers& client_headers,
                                       const std::optional<std::string>& authorization,
                                       std::optional<std::string_view> content_type) {
    http::Headers headers;
    const auto& patterns = state.config.passthrough.request_headers;
    headers.reserve(3 + (patterns.empty() ? 0 : client_headers.size()));
    if (content_type) headers.push_back({"content-type", std::string(*content_type)});
    headers.push_back({"accept-encoding", "identity"});
    if (authorization) headers.push_back({"authorization", *authorization});
    if (patterns.empty()) return headers;
    for (const http::Header& header : client_headers) {
        if (never_passed(header.name)) continue;
        if (!std::ranges::any_of(patterns,
                                 [&](const std::string& p) { return name_matches(p, header.name); }))
            continue;
        if (named_by_connection(client_headers, header.name)) continue;
        headers.push_back(header);
    }
    return headers;
}

void copy_response_headers(const AppState& state, const http::Headers& upstream, http::Headers& out) {
    const auto& patterns = state.config.passthrough.response_headers;
    for (const http::Header& header : upstream) {
        // Gatrix sets these itself.
        if (config::is_hop_by_hop_header(header.name) || http::iequals(header.name, "content-type") ||
            http::iequals(header.name, "x-gatrix-request-id") ||
            (header.name.size() > 15 && http::iequals(header.name.substr(0, 15), "access-control-")))
            continue;
        const bool wanted =
            http::iequals(header.name, "content-encoding") ||
            std::ranges::any_of(patterns, [&](const std::string& p) { return name_matches(p, header.name); });
        if (wanted) out.push_back(header);
    }
}

boost::asio::awaitable<std::expected<http::ClientResponse, Error>> post_to_upstream(
    const AppState& state, std::string body, const http::Headers& client_headers,
    const std::optional<std::string>& authorization) {
    http::Headers headers =
        upstream_request_headers(state, client_headers, authorization, "application/json");
    const std::string& url = upstream_endpoint(state);
    metrics::UpstreamCall metered(body.size());
    auto response = co_await state.http_client.post(url, std::move(headers), std::move(body));
    if (response) metered.answered(response->status());
    if (!response)
        co_return std::unexpected(
            Error::upstream(std::string(CALL_UPSTREAM_FAILED) + response.error().message));
    co_return std::move(*response);
}

}  // namespace gatrix::server
