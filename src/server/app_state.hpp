#pragma once
// AppState: what every request handler shares.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "http/client.hpp"
#include "pipeline/pipeline.hpp"

namespace gatrix::server {

// Built once by Server::create and then shared read-only by all handlers through a
// std::shared_ptr<const AppState>. The request counter is the only datum that changes after
// start-up; it is atomic, so no handler takes a lock.
inline constexpr std::string_view CHAT_COMPLETIONS_PATH = "/chat/completions";
inline constexpr std::string_view RESPONSES_PATH = "/responses";
inline constexpr std::string_view MESSAGES_PATH = "/messages";

struct AppState {
    config::Config config;
    // `upstream_url` followed directly by "/chat/completions"; a trailing slash is kept as it is.
    std::string upstream_chat_completions_url;
    // `upstream_url` followed directly by "/responses".
    std::string upstream_responses_url;
    // `anthropic_upstream_url` followed directly by "/messages".
    std::string anthropic_messages_url;
    http::Client http_client;  // the upstream client, with the upstream-timeout-secs total time-out
    pipeline::Pipeline pipeline;
    // Chat-completion requests whose body decoded. Mutable so that a const state can count.
    mutable std::atomic<std::uint64_t> requests_processed{0};

    AppState(config::Config config_in, http::Client client, pipeline::Pipeline pipeline_in)
        : config(std::move(config_in)),
          upstream_chat_completions_url(config.server.upstream_url + std::string(CHAT_COMPLETIONS_PATH)),
          upstream_responses_url(config.server.upstream_url + std::string(RESPONSES_PATH)),
          anthropic_messages_url(config.server.anthropic_upstream_url + std::string(MESSAGES_PATH)),
          http_client(std::move(client)),
          pipeline(std::move(pipeline_in)) {}
};

}  // namespace gatrix::server
