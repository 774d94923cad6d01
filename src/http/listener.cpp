#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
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

// Connections queued for accept on a listening socket, and how many the queue holds at most.
struct Backlog {
    std::size_t queued = 0;
    std::size_t capacity = 0;
};

Backlog backlog_of(asio::ip::tcp::acceptor& acceptor) {
    tcp_info info{};
    socklen_t size = sizeof info;
    // On a listening socket the kernel reports the accept queue in these two fields.
    if (::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return {};
    return {info.tcpi_unacked, info.tcpi_sacked};
}

// A run of failed accepts for want of descriptors or memory, from the first failure until the
// connections that queued meanwhile have all been taken. Logged when it starts and when it ends,
// not at each retry: an exhausted process would otherwise write a line every ACCEPT_PAUSE.
class AcceptPause {
public:
    using Clock = std::chrono::steady_clock;

    AcceptPause(std::string cause, Backlog backlog) : cause_(std::move(cause)) {
        note(backlog);
        GATRIX_WARN(detail::LOG_TARGET,
                    "Accepting paused: {}; new connections wait in the backlog (up to {}) until it ends",
                    cause_, backlog.capacity);
    }
    // A retry that failed again.
    void note(Backlog backlog) {
        peak_ = std::max(peak_, backlog.queued);
        queued_at_failure_ = backlog.queued;
        taken_since_failure_ = 0;
        full_ = full_ || (backlog.capacity > 0 && backlog.queued >= backlog.capacity);
    }
    // A connection taken; true once every one that queued during the pause has been (the queue
    // is empty, or as many were taken as it held at the last failure: under steady load the
    // queue may never be seen empty).
    bool accepted(Backlog now) {
        ++waited_;
        ++taken_since_failure_;
        return now.queued == 0 || taken_since_failure_ > queued_at_failure_;
    }
    void gave_up() { ++gave_up_; }
    void ended(std::string_view how) const {
        const auto took = std::chrono::duration<double>(Clock::now() - since_).count();
        GATRIX_INFO(detail::LOG_TARGET,
                    "Accepting {} after a pause of {:.1f} s ({}): {} connections waited and were taken, {} "
                    "left before their turn, at most {} queued at once{}",
                    how, took, cause_, waited_, gave_up_, peak_,
                    full_ ? "; the backlog was full, so the system refused the connections beyond it" : "");
    }

private:
    std::string cause_;
    Clock::time_point since_ = Clock::now();
    std::size_t waited_ = 0;
    std::size_t gave_up_ = 0;
    std::size_t peak_ = 0;
    std::size_t queued_at_failure_ = 0;
    std::size_t taken_since_failure_ = 0;
    bool full_ = false;
};

}  // namespace

struct Listener::Impl {
    Impl(asio::any_io_executor ex, ServerLimits l) : executor(std::move(ex)), acceptor(executor), limits(l) {}

    // Every executor here is run by one thread, so a connection's steps stay in order without
    // a strand.
    asio::any_io_executor connection_executor() {
        if (!workers.empty()) return workers[next_worker++ % workers.size()];
        return executor;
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
    asio::steady_timer retry(impl_->executor);
    std::optional<AcceptPause> pause;
    for (;;) {
        detail::Socket socket(impl_->connection_executor());
        auto [ec] = co_await impl_->acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (impl_->tracker->draining()) {
                if (pause) pause->ended("stopped");
                co_return io_error_of(asio::error::operation_aborted);
            }
            if (is_per_connection(ec)) {
                if (pause) pause->gave_up();
                continue;
            }
            if (!is_exhaustion(ec)) {
                if (pause) pause->ended("failed");
                co_return io_error_of(ec);
            }
            if (pause)
                pause->note(backlog_of(impl_->acceptor));
            else
                pause.emplace(ec.message(), backlog_of(impl_->acceptor));
            retry.expires_after(ACCEPT_PAUSE);
            auto [retry_ec] = co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
            if (retry_ec) co_return io_error_of(retry_ec);
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        detail::start_connection(std::move(socket), context);
        if (pause && pause->accepted(backlog_of(impl_->acceptor))) {
            pause->ended("resumed");
            pause.reset();
        }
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
