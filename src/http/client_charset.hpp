#pragma once
// Text decoding of response bodies. Private to the client; pure functions, any thread.

#include <string>
#include <string_view>

namespace gatrix::http::client_detail {

// The charset parameter of a Content-Type value, without quotes; empty when there is none.
std::string charset_of(std::string_view content_type);

// Decodes `body` to UTF-8. A leading UTF-8, UTF-16LE or UTF-16BE byte-order mark decides the
// encoding and is dropped; otherwise the Content-Type charset does, UTF-8 when none is named or
// the name is unknown. Bytes that do not decode become U+FFFD, as a browser shows them.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace gatrix::http::client_detail
