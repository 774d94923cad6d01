#include "server/metrics_endpoint.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "metrics/exposition.hpp"

namespace gatrix::server {
namespace {

// Passes the pieces of the wrapped source through. `next` hands back the wrapped source's own
// awaitable, so relaying adds no coroutine frame per piece.
class MeteredStream final : public http::BodySource {
public:
    MeteredStream(std::unique_ptr<http::BodySource> inner, metrics::RequestScope&& metered)
        : metered_(std::move(metered)), inner_(std::move(inner)) {
        if (metered_.stream()) in_flight_.emplace(metrics::GaugeHold::Kind::StreamInFlight);
    }

    boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
        return inner_->next();
    }
    std::optional<std::string> take_ready() override { return inner_->take_ready(); }
    bool at_end() const override { return inner_->at_end(); }

private:
    metrics::RequestScope metered_;
    std::optional<metrics::GaugeHold> in_flight_;  // held for event streams only
    // Declared last so it is destroyed first: the upstream exchange ends before the request's
    // duration is taken.
    std::unique_ptr<http::BodySource> inner_;
};

// Relaxed, as every metrics hook: the gauge orders nothing, it is only read by the exposition.
class ConnectionGauge final : public http::ConnectionObserver {
public:
    void connection_opened() noexcept override {
        metrics::global().open_connections.fetch_add(1, std::memory_order_relaxed);
    }
    void connection_closed() noexcept override {
        metrics::global().open_connections.fetch_sub(1, std::memory_order_relaxed);
    }
};

// Trivially destructible: connections detached at exit may still end during static destruction.
constinit ConnectionGauge connection_gauge_instance;

}  // namespace

http::ConnectionObserver& connection_gauge() { return connection_gauge_instance; }

http::Response metrics_handler() {
    http::Response response;
    response.headers.reserve(3);  // with the two CORS headers every answer gets
    response.headers.push_back({"content-type", std::string(metrics::EXPOSITION_CONTENT_TYPE)});
    response.body = metrics::render_all();
    return response;
}

http::Response meter_stream(http::Response answer, metrics::RequestScope&& metered) {
    if (answer.stream)
        answer.stream = std::make_unique<MeteredStream>(std::move(answer.stream), std::move(metered));
    return answer;
}

}  // namespace gatrix::server
