#pragma once
// The /metrics endpoint and the metering of streamed answers.

#include <string_view>

#include "http/server.hpp"
#include "metrics/metrics.hpp"

namespace gatrix::server {

inline constexpr std::string_view METRICS_ROUTE = "/metrics";

// The process's metrics in the Prometheus text format 0.0.4. Never fails; reads /proc.
http::Response metrics_handler();

// An answer whose body is relayed piece by piece keeps `metered` (and, for an event stream, a
// streams-in-flight count) until its body source is destroyed, so the request's duration runs to
// the end of the relay. An answer with its whole body in hand is returned as it is, and
// `metered` stays with the caller and records when the caller's scope ends.
http::Response meter_stream(http::Response answer, metrics::RequestScope&& metered);

// Keeps the open-connections gauge of the transport's client connections: installed with
// http::observe_connections before the listener accepts. Lives as long as the process.
http::ConnectionObserver& connection_gauge();

}  // namespace gatrix::server
