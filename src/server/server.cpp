#include "server/server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>

#include "http/client.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "pipeline/pipeline.hpp"
#include "server/app_state.hpp"
#include "server/bind_address.hpp"
#include "server/memory.hpp"
#include "server/router.hpp"

namespace gatrix::server {
namespace {

constexpr const char* LOG_TARGET = "gatrix::server";
// How often the allocator's free memory is looked at, and how much of it may stay mapped.
constexpr std::chrono::seconds TRIM_PERIOD{10};
constexpr std::size_t TRIM_SLACK = 16 * 1024 * 1024;

}  // namespace

struct Server::Impl {
    std::shared_ptr<const AppState> state;
    boost::asio::ip::tcp::endpoint address;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::expected<Server, Error> Server::create(config::Config config) {
    auto address = parse_bind_address(config.server.bind);
    if (!address)
        return std::unexpected(
            Error::config(ConfigError::validation("Invalid bind address: " + address.error())));

    auto pipeline = pipeline::Pipeline::create(config);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));

    auto client =
        http::Client::create({.total_timeout = http::timeout_from_secs(config.server.upstream_timeout_secs)});
    if (!client) return std::unexpected(Error::config(ConfigError::validation(client.error().message)));

    auto state =
        std::make_shared<const AppState>(std::move(config), std::move(*client), std::move(*pipeline));
    return Server(std::make_unique<Impl>(Impl{std::move(state), *address}));
}

boost::asio::awaitable<Error> Server::run(boost::asio::any_io_executor executor,
                                          std::vector<boost::asio::any_io_executor> workers) {
    http::Handler handler = make_router(impl_->state);
    GATRIX_INFO(LOG_TARGET, "Starting GATRIX proxy server on {}", display_address(impl_->address));

    http::ServerLimits limits;
    limits.max_body_bytes = static_cast<std::size_t>(impl_->state->config.server.max_request_bytes);
    auto listener = http::Listener::bind(executor, impl_->address, limits);
    if (!listener) co_return Error::io(std::move(listener.error()));
    listener->spread_over(std::move(workers));
    boost::asio::cancellation_signal stop_trimming;
    boost::asio::co_spawn(executor, return_freed_memory(TRIM_PERIOD, TRIM_SLACK),
                          boost::asio::bind_cancellation_slot(stop_trimming.slot(), boost::asio::detached));
    IoError failure = co_await listener->serve(std::move(handler));
    stop_trimming.emit(boost::asio::cancellation_type::terminal);
    co_return Error::io(IoError::custom("Other", "Server error: " + failure.display()));
}

}  // namespace gatrix::server
