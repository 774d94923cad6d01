#pragma once
// The relay of an upstream's answer, piece by piece, and the event-stream answer around it.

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
#include "server/usage_tap.hpp"
#include "types/chat.hpp"

namespace gatrix::server {

inline constexpr std::string_view EVENT_STREAM_CONTENT_TYPE = "text/event-stream";

// A response with the status 200 and the three event-stream headers, and no body yet.
http::Response event_stream_headers();

// The relay body: passes each piece of the upstream body on unchanged. An upstream failure
// (lost connection, the total time-out) aborts the client's response. Destroying the source
// drops the upstream response, which ends the upstream exchange at once. With a tap, and only
// for a 2xx answer, each piece is shown to the tap as it goes by and the tap is told when the
// body has ended.
class UpstreamRelay final : public http::BodySource {
public:
    // `peer` names the answering side in the log line of a broken answer: "Upstream" or "Local model".
    explicit UpstreamRelay(http::ClientResponse upstream, std::optional<UsageTap> tap = std::nullopt,
                           std::string_view peer = "Upstream");
    boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override;
    std::optional<std::string> take_ready() override;
    bool at_end() const override { return upstream_.body_ended(); }

private:
    void watch(const std::optional<std::string>& piece);

    http::ClientResponse upstream_;
    std::optional<UsageTap> tap_;
    std::string_view peer_;      // a static text
    std::uint64_t relayed_ = 0;  // bytes passed on, for the log line of a broken answer
};

}  // namespace gatrix::server
