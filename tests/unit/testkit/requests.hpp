#pragma once
// Builders of the requests the tests hand to the server's handlers, and readers of the headers
// the handlers answer with.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "http/headers.hpp"
#include "http/server.hpp"

namespace gatrix::testkit {

// A request as the server would hand it over: the target is the path, no query string.
inline http::Request make_request(std::string method, std::string path, http::Headers headers = {},
                                  std::string body = {}) {
    http::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.target = request.path;
    request.headers = std::move(headers);
    request.body = std::move(body);
    return request;
}

// The value of the first header `name` (any case); "" when there is none.
inline std::string header_value(const http::Headers& headers, std::string_view name) {
    const http::Header* h = http::find_header(headers, name);
    return h == nullptr ? std::string() : h->value;
}

// How many headers are called `name` (any case).
inline std::size_t header_count(const http::Headers& headers, std::string_view name) {
    std::size_t n = 0;
    for (const auto& h : headers) n += http::iequals(h.name, name) ? 1 : 0;
    return n;
}

}  // namespace gatrix::testkit
