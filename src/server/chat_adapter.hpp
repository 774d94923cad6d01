#pragma once
// The chat-completions protocol as an adapter.

#include "server/adapter.hpp"

namespace gatrix::server {

// The one instance; see adapter.hpp. Refusals are plain text (415, 413, 400, 422) as the route
// has always given them; errors are the program's JSON error body.
const ProtocolAdapter& chat_adapter();

}  // namespace gatrix::server
