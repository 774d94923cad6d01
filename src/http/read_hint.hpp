#pragma once
// The one place that reaches into Asio's private state, and why.
//
// Asio's reactor tries every read on a socket before it asks epoll to wait for the socket, unless
// the read before found the end of the stream. A read that cannot find anything yet, such as the
// read of an answer right after its request went out on a kept connection, or the read of a kept
// client connection's next request right after its answer, so costs a `recv` that finds nothing:
// on a small exchange (`GET /health` on a kept connection) one in two of the `recv` calls. The
// public interface has no way to say "wait first", so the functions below set the reactor's
// per-socket state themselves.
//
// That state's layout is private and changes between releases without notice; a read told to
// wait for an edge that has already passed would hang until its time-out. So the hints are
// compiled only against the exact release whose epoll reactor they were written for, Boost 1.81
// (BOOST_VERSION 108100), and only where that reactor serves sockets (Linux, without io_uring as
// the default). Anywhere else, and when built with GATRIX_PORTABLE_READS, they do nothing and
// report that nothing is known: every read then takes Asio's own road. The http tests count the
// `recv` calls of a kept exchange, so that a hint that stops working fails a test.
//
// They rely on the socket's event loop being run by one thread (a report handled after the read
// before it), as each of the program's loops is; they do not ask the loop.

#include <boost/asio/detail/config.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

#if !defined(GATRIX_PORTABLE_READS) && BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define GATRIX_READ_HINTS 1
#else
#define GATRIX_READ_HINTS 0
#endif

namespace gatrix::http {

// Whether the hints below are compiled in (otherwise each reports that nothing is known).
inline constexpr bool READ_HINTS = GATRIX_READ_HINTS != 0;

// Registers the connected socket with epoll for reading only, without the writability that
// waiting for the connection added (every acknowledgement from the peer would wake the event
// loop for nothing; a write that has to wait adds it back), and has the peer's end of sending
// reported apart from its bytes (`EPOLLRDHUP`), which `peer_end_reported` reads. One
// `epoll_ctl`, with no operation pending on the socket. False when it could not (or the hints
// are not compiled in); the functions below must then not be relied on for this socket.
bool watch_reads_and_peer_end(boost::asio::ip::tcp::socket& socket) noexcept;
bool watch_reads_and_peer_end(boost::asio::generic::stream_protocol::socket& socket) noexcept;

// True when the latest report on the socket carried the peer's end, a hang-up or an error (the
// peer's end, once it came, is part of every later report), or when that cannot be told.
bool peer_end_reported(boost::asio::ip::tcp::socket& socket) noexcept;
bool peer_end_reported(boost::asio::generic::stream_protocol::socket& socket) noexcept;

// Tells the socket's reactor that a read now would find nothing: the next read waits for epoll's
// next report on the socket instead of trying it first. Any report since (bytes, the peer's end,
// a reset) undoes it. Sound right after `watch_reads_and_peer_end` (registering anew reports
// again whatever is already there), and after a read that took every byte there was (it got less
// than it asked for) while `peer_end_reported` is false, as long as the event loop has handled no
// report on the socket since that read: a read that waited for epoll (`read_waits`) goes on in
// its handler before anything else. The pool also gives it to an idle connection whose answer
// was read whole: bytes a server adds unasked then wait for the report of its next answer, and
// spoil that answer as they would have anyway.
void expect_nothing_yet(boost::asio::ip::tcp::socket& socket) noexcept;
void expect_nothing_yet(boost::asio::generic::stream_protocol::socket& socket) noexcept;

// True when a read started on the socket waits for epoll; false once it completed at once (its
// handler then runs later, from the event loop's queue, and a report may come in between).
bool read_waits(boost::asio::generic::stream_protocol::socket& socket) noexcept;

// True while epoll reported nothing on the socket since `expect_nothing_yet`: no byte, end or
// reset arrived since. False once anything was reported, and when that cannot be told.
bool nothing_reported_since_hint(boost::asio::ip::tcp::socket& socket) noexcept;

}  // namespace gatrix::http
