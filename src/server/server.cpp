#include "server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>

#include "http/cancellation.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "pipeline/pipeline.hpp"
#include "server/app_state.hpp"
#include "server/bind_address.hpp"
#include "server/memory.hpp"
#include "server/metrics_endpoint.hpp"
#include "server/router.hpp"

namespace gatrix::server {
namespace {

constexpr const char* LOG_TARGET = "gatrix::server";
// How often the allocator's free memory is looked at, and how much of it may stay mapped.
constexpr std::chrono::seconds TRIM_PERIOD{10};
constexpr std::size_t TRIM_SLACK = 16 * 1024 * 1024;

constexpr auto POLL_STEP = std::chrono::milliseconds(20);
constexpr auto CLOSING_TIME = std::chrono::seconds(1);

const char* signal_name(int number) {
    return number == SIGINT ? "SIGINT" : number == SIGTERM ? "SIGTERM" : "a signal";
}

// Returns once no request is in flight, or when `grace` has passed, or when cancelled.
boost::asio::awaitable<void> settle(http::Listener& listener, std::chrono::milliseconds grace) {
    namespace asio = boost::asio;
    co_await asio::this_coro::throw_if_cancelled(false);
    // A grace of decades is as good as no end; the clock's count must not overflow.
    constexpr auto LONGEST = std::chrono::hours(24 * 365 * 50);
    const auto deadline =
        std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(grace, LONGEST);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (listener.requests_in_flight() == 0) co_return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return;
        if (http::cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        timer.expires_at(std::min(deadline, now + POLL_STEP));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// Returns once every connection has ended, or after `limit`.
boost::asio::awaitable<void> until_closed(http::Listener& listener, std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (listener.open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(POLL_STEP);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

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

boost::asio::awaitable<std::optional<Error>> Server::run(boost::asio::any_io_executor executor,
                                                         std::vector<boost::asio::any_io_executor> workers) {
    namespace asio = boost::asio;
    http::Handler handler = make_router(impl_->state);
    GATRIX_INFO(LOG_TARGET, "Starting GATRIX proxy server on {}", display_address(impl_->address));

    http::ServerLimits limits;
    limits.max_body_bytes = static_cast<std::size_t>(impl_->state->config.server.max_request_bytes);
    http::observe_connections(&connection_gauge());
    auto listener = http::Listener::bind(executor, impl_->address, limits);
    if (!listener) co_return Error::io(std::move(listener.error()));
    listener->spread_over(std::move(workers));
    // The signal lives until the trimming coroutine has completed, which is after this returns.
    auto stop_trimming = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        executor, return_freed_memory(TRIM_PERIOD, TRIM_SLACK),
        asio::bind_cancellation_slot(stop_trimming->slot(), [stop_trimming](std::exception_ptr) {}));

    asio::signal_set signals(executor, SIGINT, SIGTERM);
    auto [order, serve_error, failure, signal_ec, signal_number] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, listener->serve(std::move(handler), make_quick_router(impl_->state)),
                           asio::deferred),
            signals.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)signal_ec;

    std::optional<Error> result;
    if (order[0] == 0) {
        const std::string cause = serve_error ? std::string("unexpected exception") : failure.display();
        result = Error::io(IoError::custom("Other", "Server error: " + cause));
    }
    const std::size_t in_flight = listener->requests_in_flight();
    listener->drain();
    if (!result) {
        const auto grace = http::timeout_from_secs(impl_->state->config.server.shutdown_grace_secs);
        GATRIX_INFO(LOG_TARGET, "Shutting down on {}: accepting no more, {} requests in flight, {}s of grace",
                    signal_name(signal_number), in_flight, impl_->state->config.server.shutdown_grace_secs);
        // Waits for what is in flight; a second signal ends the wait.
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, settle(*listener, grace), asio::deferred),
            signals.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    }
    const std::size_t cut = listener->close_connections();
    // The closed connections unwind (their handlers are cancelled) before the pools go.
    co_await until_closed(*listener, CLOSING_TIME);
    http::Client::close_all_pools();
    stop_trimming->emit(asio::cancellation_type::terminal);
    if (!result) GATRIX_INFO(LOG_TARGET, "Server stopped: {} requests cut", cut);
    co_return result;
}

}  // namespace gatrix::server
