/*
 * Accepts TCP connections in a loop and starts each one on an executor of its own choosing, with
 * one context shared by them all. bind() must succeed first, since it is what yields a listener;
 * serve() then runs until an error or drain() ends it, and its result is therefore always an
 * error. The tracker is shared between the listener and that context: draining, counting and
 * closing connections go through it, while the accept loop itself keeps no list of them.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <vector>

#include "http/server.hpp"
#include "http/server_connection.hpp"
#include "log/log.hpp"

namespace gatrix::http {

namespace asio = boost::asio;

namespace {

constexpr int LISTEN_BACKLOG = 1024;
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

IoError io_error_of(const boost::system::error_code& ec) {
    // System and generic codes keep their number. Codes of other categories, such as asio's own,
    // mean nothing as an OS error, so their text is kept instead.
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return IoError::os(ec.value());
    return IoError::custom("Other", ec.message());
}

// The process ran out of something; accepting again at once would spin.
bool is_exhaustion(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return true;
        default: return false;
    }
}

// The connection being accepted failed, not the listener (see accept(2) on Linux).
bool is_per_connection(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case ECONNABORTED:
        case EPROTO:
        case EINTR:
        case EAGAIN:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM: return true;
        default: return false;
    }
}

}  // namespace

struct Listener::Impl {
    Impl(asio::any_io_executor ex, ServerLimits l) : executor(std::move(ex)), acceptor(executor), limits(l) {}

    // Each connection gets its own strand so that connections run in parallel on a
    // multi-threaded io_context while each one's steps stay in order; single-threaded workers
    // give that order for free.
    asio::any_io_executor connection_executor() {
        // Round robin: with three workers, sockets go to 0, 1, 2, 0 and so on. The counter has no
        // lock, so calls must not overlap.
        if (!workers.empty()) return workers[next_worker++ % workers.size()];
        if (auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
        return asio::make_strand(executor);
    }

    // Declared before `acceptor`, which is built from it; the other way round the acceptor would
    // get an executor not yet constructed.
    asio::any_io_executor executor;
    std::vector<asio::any_io_executor> workers;
    std::size_t next_worker = 0;
    asio::ip::tcp::acceptor acceptor;
    ServerLimits limits;
    std::shared_ptr<detail::Tracker> tracker = std::make_shared<detail::Tracker>();
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

// `ec` keeps the first failure, as each later step is then skipped; returning destroys `impl`,
// which closes the socket.
std::expected<Listener, IoError> Listener::bind(asio::any_io_executor executor,
                                                const asio::ip::tcp::endpoint& endpoint,
                                                ServerLimits limits) {
    auto impl = std::make_unique<Impl>(std::move(executor), limits);
    auto& acceptor = impl->acceptor;
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Must come before bind(): on Linux a restart can then take the port despite old connections
    // in TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
    if (ec) return std::unexpected(io_error_of(ec));
    return Listener(std::move(impl));
}

// Tells which port the system chose after binding to port 0; a failure gives a default endpoint.
asio::ip::tcp::endpoint Listener::local_endpoint() const {
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec);
}

// An empty list brings back a strand per connection. An accept already pending keeps the executor
// its socket was made with.
void Listener::spread_over(std::vector<asio::any_io_executor> workers) {
    impl_->workers = std::move(workers);
}

asio::awaitable<IoError> Listener::serve(Handler handler, QuickHandler quick) {
    auto context = std::make_shared<const detail::ServerContext>(
        detail::ServerContext{std::move(handler), impl_->limits, impl_->tracker, std::move(quick)});
    asio::steady_timer pause(impl_->executor);
    for (;;) {
        detail::Socket socket(impl_->connection_executor());
        auto [ec] = co_await impl_->acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // Tested before the kind of error, so that an accept broken off by drain() ends the
            // loop as an abort, whatever code it failed with.
            if (impl_->tracker->draining()) co_return io_error_of(asio::error::operation_aborted);
            if (is_per_connection(ec)) continue;
            if (!is_exhaustion(ec)) co_return io_error_of(ec);
            GATRIX_WARN(detail::LOG_TARGET, "Accepting paused: {}", ec.message());
            pause.expires_after(ACCEPT_PAUSE);
            auto [pause_ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            if (pause_ec) co_return io_error_of(pause_ec);
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        detail::start_connection(std::move(socket), context);
    }
}

void Listener::drain() {
    boost::system::error_code ignored;
    // Marked before the close, because the close fails the pending accept and serve() then has to
    // find the drain under way.
    impl_->tracker->drain();
    impl_->acceptor.close(ignored);
}

std::size_t Listener::requests_in_flight() const {
    return impl_->tracker->in_flight();
}

std::size_t Listener::open_connections() const {
    return impl_->tracker->connections();
}

std::size_t Listener::close_connections() {
    return impl_->tracker->close_all();
}

}  // namespace gatrix::http
