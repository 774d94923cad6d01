#pragma once
// The Responses API as an adapter.

#include "server/adapter.hpp"

namespace gatrix::server {

// The one instance; see adapter.hpp. Requests go to `upstream-url` + "/responses" with the
// client's `authorization`. Refusals (415, 413, 400, 422) and errors are the protocol's JSON
// error body, {"error":{"code","message","param","type"}}, so that the official clients raise
// the error class of the status with the message in it. Local answers are Response objects and
// the Responses event stream, compact, members in ascending key order.
const ProtocolAdapter& responses_adapter();

}  // namespace gatrix::server
