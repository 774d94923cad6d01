#pragma once
// The one handler of every client protocol: decode through the protocol's adapter, count, run the
// pipeline, and answer by its route (a local answer, the cache placeholder, or the upstream's
// answer to the client's bytes with the shortened texts spliced in).

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.hpp"
#include "server/adapter.hpp"
#include "server/app_state.hpp"
#include "types/pipeline.hpp"

namespace gatrix::server {

// Answers one request of `adapter`'s protocol, whatever its method. A body that does not decode
// gets the adapter's refusal and is not counted; every later failure becomes the adapter's error
// answer. A stream is relayed untouched unless `server.preprocess-streams` is on. If the
// pipeline fails, the client's bytes are forwarded unchanged. Never throws; any number may run
// at once. `adapter` must outlive the call (adapters are static).
boost::asio::awaitable<http::Response> handle_exchange(std::shared_ptr<const AppState> state,
                                                       const ProtocolAdapter& adapter, http::Request request);

// The client's body with each edited text's JSON string replaced by the edit's text; every other
// byte is the client's. Edits of texts without an offset are dropped.
std::string spliced_body(std::string_view body, const Exchange& exchange,
                         const std::vector<types::TextEdit>& edits);

}  // namespace gatrix::server
