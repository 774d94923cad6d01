#pragma once
// The streaming road: a plain relay of the upstream's event stream, without the pipeline.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"

namespace gatrix::server {

inline constexpr std::string_view EVENT_STREAM_CONTENT_TYPE = "text/event-stream";

struct ChatRequest;

// POSTs the client's bytes unchanged and, once the upstream's head has arrived, answers at once
// with its status, the event-stream headers and a body that relays the upstream's bytes as they
// come. Fails (before anything is sent) only with Error::Upstream "Failed to call upstream: ...".
boost::asio::awaitable<std::expected<http::Response, Error>> stream_chat_completions(
    std::shared_ptr<const AppState> state, ChatRequest request);

// A response with the status 200 and the three event-stream headers, and no body yet.
http::Response event_stream_headers();

// The streaming answer to an upstream response whose head has arrived: its status, the three
// event-stream headers (plus the passed-through ones) and the relayed body.
http::Response event_stream_response(const AppState& state, http::ClientResponse upstream);

// The relay body: passes each piece of the upstream body on unchanged. An upstream failure
// (lost connection, the total time-out) aborts the client's response. Destroying the source
// drops the upstream response, which ends the upstream exchange at once.
class UpstreamRelay final : public http::BodySource {
public:
    explicit UpstreamRelay(http::ClientResponse upstream) : upstream_(std::move(upstream)) {}
    boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override;
    std::optional<std::string> take_ready() override;
    bool at_end() const override { return upstream_.body_ended(); }

private:
    http::ClientResponse upstream_;
    std::uint64_t relayed_ = 0;  // bytes passed on, for the log line of a broken answer
};

}  // namespace gatrix::server
