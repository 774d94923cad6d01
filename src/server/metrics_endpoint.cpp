#include "server/metrics_endpoint.hpp"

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

}  // namespace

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
