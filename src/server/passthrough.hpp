#pragma once
// Relaying the /v1/ paths that Gatrix does not serve itself (embeddings, responses, files, ...)
// to the upstream unchanged, when the configuration asks for it.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "http/server.hpp"
#include "server/app_state.hpp"

namespace gatrix::server {

class ProtocolAdapter;

inline constexpr std::string_view RELAYED_PREFIX = "/v1/";

// What follows "/v1" in `target` (path and query, as sent), when it cannot leave the upstream's
// base path: no segment that is "." or ".." and no encoded slash or backslash, whatever the
// percent-encoding; an error text otherwise.
std::expected<std::string, std::string> relayed_suffix(std::string_view target);

// Sends the request to `upstream-url` followed by the suffix: method, query and body, with the
// content-type, accept and authorization headers and the listed pass-through headers. Answers
// with the upstream's status, content type and listed headers, the body relayed piece by piece.
// A target that would climb out of the base path is answered 400, a body over
// `server.max-request-bytes` 413 as on chat completions (nothing is sent upstream for either);
// an upstream that cannot be reached 502 with the usual JSON error.
// With `protocol`, the request goes to `base_url` followed by the suffix instead, with that
// protocol's credential headers in place of authorization; the headers it always returns come
// back, and Gatrix's own answers (400, 502) take its error shape.
boost::asio::awaitable<http::Response> relay_other_path(std::shared_ptr<const AppState> state,
                                                        http::Request request,
                                                        const ProtocolAdapter* protocol = nullptr,
                                                        std::string base_url = {});

}  // namespace gatrix::server
