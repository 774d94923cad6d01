#pragma once
// Status codes as both sides of the transport name them.

#include <string_view>

namespace gatrix::http {

// The registered reason phrase of `status`, in the wording common to HTTP libraries ("Not
// Found", "Payload Too Large"); empty for a code without one. The server writes it in its
// HTTP/1.1 status lines, and the client's status texts carry it.
std::string_view reason_phrase(unsigned status) noexcept;

}  // namespace gatrix::http
