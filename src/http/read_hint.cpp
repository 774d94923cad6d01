#include "http/read_hint.hpp"

#if GATRIX_READ_HINTS
#include <sys/epoll.h>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>
#endif

namespace gatrix::http {

#if GATRIX_READ_HINTS

// Written against Boost 1.81's epoll_reactor and reactive_socket_service (see read_hint.hpp).

namespace {

namespace detail = boost::asio::detail;
using detail::epoll_reactor;
using DescriptorState = epoll_reactor::descriptor_state;
using Lock = detail::conditionally_enabled_mutex::scoped_lock;

// The socket's implementation and the reactor's per-socket state are not public. An explicit
// instantiation may name private members (access is not checked there); each `Member` below hands
// out one such pointer to member through a friend function found by its tag.
template <typename Tag, typename Tag::type Pointer>
struct Member {
    friend typename Tag::type pointer(Tag) { return Pointer; }
};

template <typename Protocol>
using SocketBase = boost::asio::basic_socket<Protocol, boost::asio::any_io_executor>;

template <typename Protocol>
using SocketImplPointer =
    detail::io_object_impl<detail::reactive_socket_service<Protocol>, boost::asio::any_io_executor>
        SocketBase<Protocol>::*;

struct TcpSocketImpl {
    using type = SocketImplPointer<boost::asio::ip::tcp>;
    friend type pointer(TcpSocketImpl);
};
struct StreamSocketImpl {
    using type = SocketImplPointer<boost::asio::generic::stream_protocol>;
    friend type pointer(StreamSocketImpl);
};
struct TrySpeculative {
    using type = bool (DescriptorState::*)[epoll_reactor::max_ops];
    friend type pointer(TrySpeculative);
};
struct DescriptorMutex {
    using type = detail::conditionally_enabled_mutex DescriptorState::*;
    friend type pointer(DescriptorMutex);
};
struct RegisteredEvents {
    using type = std::uint32_t DescriptorState::*;
    friend type pointer(RegisteredEvents);
};
struct DescriptorReactor {
    using type = epoll_reactor* DescriptorState::*;
    friend type pointer(DescriptorReactor);
};
struct EpollFd {
    using type = int epoll_reactor::*;
    friend type pointer(EpollFd);
};
// An op queue of the descriptor: empty when no operation of that kind waits.
struct OpQueues {
    using type = detail::op_queue<detail::reactor_op> (DescriptorState::*)[epoll_reactor::max_ops];
    friend type pointer(OpQueues);
};
// The events of the latest report on the descriptor (those of one wait, together).
struct ReportedEvents {
    using type = unsigned int detail::scheduler_operation::*;
    friend type pointer(ReportedEvents);
};

template struct Member<TcpSocketImpl, &SocketBase<boost::asio::ip::tcp>::impl_>;
template struct Member<StreamSocketImpl, &SocketBase<boost::asio::generic::stream_protocol>::impl_>;
template struct Member<OpQueues, &DescriptorState::op_queue_>;
template struct Member<TrySpeculative, &DescriptorState::try_speculative_>;
template struct Member<DescriptorMutex, &DescriptorState::mutex_>;
template struct Member<RegisteredEvents, &DescriptorState::registered_events_>;
template struct Member<DescriptorReactor, &DescriptorState::reactor_>;
template struct Member<EpollFd, &epoll_reactor::epoll_fd_>;
template struct Member<ReportedEvents, &detail::scheduler_operation::task_result_>;

DescriptorState* descriptor_of(boost::asio::ip::tcp::socket& socket) noexcept {
    return (socket.*pointer(TcpSocketImpl{})).get_implementation().reactor_data_;
}

DescriptorState* descriptor_of(boost::asio::generic::stream_protocol::socket& socket) noexcept {
    return (socket.*pointer(StreamSocketImpl{})).get_implementation().reactor_data_;
}

template <typename S>
bool watch_reads_and_peer_end_of(S& socket) noexcept {
    DescriptorState* state = descriptor_of(socket);
    if (state == nullptr) return false;
    Lock lock(state->*pointer(DescriptorMutex{}));
    auto& registered = state->*pointer(RegisteredEvents{});
    if (registered == 0) return false;  // not registered with epoll at all
    epoll_event event{};
    // What the reactor registers a socket with, and the peer's end.
    event.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET | EPOLLRDHUP;
    event.data.ptr = state;
    const int epoll_fd = (state->*pointer(DescriptorReactor{}))->*pointer(EpollFd{});
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket.native_handle(), &event) != 0) return false;
    registered = event.events;  // the reactor's own changes keep it
    return true;
}

template <typename S>
bool peer_end_reported_of(S& socket) noexcept {
    DescriptorState* state = descriptor_of(socket);
    if (state == nullptr) return true;
    Lock lock(state->*pointer(DescriptorMutex{}));
    if ((state->*pointer(RegisteredEvents{}) & EPOLLRDHUP) == 0) return true;
    // The descriptor's state is an operation of the scheduler, a private base: only a cast of
    // this form may name it.
    const auto* operation = (const detail::scheduler_operation*)state;
    const unsigned int reported = operation->*pointer(ReportedEvents{});
    return (reported & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
}

template <typename S>
void expect_nothing_yet_of(S& socket) noexcept {
    DescriptorState* state = descriptor_of(socket);
    if (state == nullptr) return;
    Lock lock(state->*pointer(DescriptorMutex{}));
    (state->*pointer(TrySpeculative{}))[epoll_reactor::read_op] = false;
}

template <typename S>
bool read_waits_of(S& socket) noexcept {
    DescriptorState* state = descriptor_of(socket);
    if (state == nullptr) return false;
    Lock lock(state->*pointer(DescriptorMutex{}));
    return !(state->*pointer(OpQueues{}))[epoll_reactor::read_op].empty();
}

template <typename S>
bool nothing_reported_since_hint_of(S& socket) noexcept {
    DescriptorState* state = descriptor_of(socket);
    if (state == nullptr) return false;
    Lock lock(state->*pointer(DescriptorMutex{}));
    return !(state->*pointer(TrySpeculative{}))[epoll_reactor::read_op];
}

}  // namespace

#else

namespace {

template <typename S>
bool watch_reads_and_peer_end_of(S&) noexcept {
    return false;
}
template <typename S>
bool peer_end_reported_of(S&) noexcept {
    return true;
}
template <typename S>
void expect_nothing_yet_of(S&) noexcept {}
template <typename S>
bool read_waits_of(S&) noexcept {
    return false;
}
template <typename S>
bool nothing_reported_since_hint_of(S&) noexcept {
    return false;
}

}  // namespace

#endif

bool watch_reads_and_peer_end(boost::asio::ip::tcp::socket& socket) noexcept {
    return watch_reads_and_peer_end_of(socket);
}
bool watch_reads_and_peer_end(boost::asio::generic::stream_protocol::socket& socket) noexcept {
    return watch_reads_and_peer_end_of(socket);
}
bool peer_end_reported(boost::asio::ip::tcp::socket& socket) noexcept {
    return peer_end_reported_of(socket);
}
bool peer_end_reported(boost::asio::generic::stream_protocol::socket& socket) noexcept {
    return peer_end_reported_of(socket);
}
void expect_nothing_yet(boost::asio::ip::tcp::socket& socket) noexcept {
    expect_nothing_yet_of(socket);
}
void expect_nothing_yet(boost::asio::generic::stream_protocol::socket& socket) noexcept {
    expect_nothing_yet_of(socket);
}
bool read_waits(boost::asio::generic::stream_protocol::socket& socket) noexcept {
    return read_waits_of(socket);
}
bool nothing_reported_since_hint(boost::asio::ip::tcp::socket& socket) noexcept {
    return nothing_reported_since_hint_of(socket);
}

}  // namespace gatrix::http
