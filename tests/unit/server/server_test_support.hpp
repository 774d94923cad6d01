#pragma once
// Helpers for the server tests: a fake upstream's answers, a shared state built from a
// configuration, and the test kit's names in one namespace.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/app_state.hpp"
#include "testkit/fake_server.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/requests.hpp"
#include "testkit/run.hpp"

namespace gatrix::server::testing {

// The kit's parts that the server tests use, so that a test needs one using-directive.
using testkit::FakeServer;
using testkit::header_count;
using testkit::header_value;
using testkit::LogCapture;
using testkit::make_request;
using testkit::Piece;
using testkit::ReceivedRequest;
using testkit::run;
using testkit::Script;

// A fake upstream: each connection carries one request and gets the script that `respond`
// returns for it, then is closed.
inline testkit::ConnHandler upstream_answering(
    std::function<testkit::Script(const testkit::ReceivedRequest&)> respond) {
    return testkit::scripted([respond = std::move(respond)](const testkit::ReceivedRequest& request)
                                 -> std::optional<testkit::Script> { return respond(request); },
                             testkit::AfterAnswer::Close);
}

// An upstream's whole answer, which closes its connection.
inline std::string upstream_response(unsigned status, std::string_view body,
                                     std::string_view extra_headers = "",
                                     std::string_view content_type = "application/json") {
    return testkit::response(
        status, testkit::content_type(content_type) + std::string(extra_headers) + "Connection: close\r\n",
        body, "X");
}
// The head of an upstream's event stream (chunked), which ends with its connection.
inline std::string upstream_stream_head(unsigned status) {
    return testkit::chunked_head(status, "Content-Type: text/event-stream\r\nConnection: close\r\n");
}

// A loopback base URL on which nothing listens.
inline std::string closed_base_url() {
    return testkit::closed_url("/v1");
}

// A configuration whose local LLM cannot be reached, so the keyword rules classify.
inline config::Config test_config(std::string upstream_url = closed_base_url()) {
    config::Config config;
    config.server.upstream_url = std::move(upstream_url);
    config.server.upstream_timeout_secs = 5;
    config.llm.endpoint = closed_base_url() + "/chat/completions";
    config.llm.timeout_secs = 5;
    return config;
}

inline std::shared_ptr<const AppState> make_state(config::Config config) {
    auto client =
        http::Client::create({.total_timeout = http::timeout_from_secs(config.server.upstream_timeout_secs)});
    auto pipeline = pipeline::Pipeline::create(config);
    if (!client || !pipeline) throw std::runtime_error("cannot build the test state");
    return std::make_shared<const AppState>(std::move(config), std::move(*client), std::move(*pipeline));
}

}  // namespace gatrix::server::testing
