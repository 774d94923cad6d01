#pragma once
// The cross-origin policy: any origin, GET/POST/OPTIONS, any request header.

#include <string_view>

#include "http/server.hpp"

namespace gatrix::server {

inline constexpr std::string_view CORS_ALLOW_ORIGIN = "*";
inline constexpr std::string_view CORS_ALLOW_METHODS = "GET,POST,OPTIONS";
inline constexpr std::string_view CORS_ALLOW_HEADERS = "*";
inline constexpr std::string_view CORS_VARY =
    "origin, access-control-request-method, access-control-request-headers";

// Every OPTIONS request, whatever its path, is a preflight and never reaches a route.
bool is_preflight(const http::Request& request);

// 200, empty body, the allowed origin, methods and headers, and Vary.
http::Response preflight_response();

// Adds Access-Control-Allow-Origin and Vary to an ordinary (non-preflight) response.
void add_cors_headers(http::Response& response);

}  // namespace gatrix::server
