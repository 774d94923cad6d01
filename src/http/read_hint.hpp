#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace gatrix::http {

// Asio's reactor tries every read on a socket before it asks epoll to wait for the socket, unless
// the read before found the end of the stream. A read that cannot find anything yet, such as the
// read of an answer right after its request went out on a kept connection, so costs a `recv`
// that finds nothing. The functions below let a caller that knows better skip that `recv`, on
// sockets whose event loop is run by one thread. Without Asio's epoll reactor (another platform,
// another back end) they do nothing and report that nothing is known.

// Registers the connected socket with epoll for reading only, without the writability that
// waiting for the connection added (every acknowledgement from the peer would wake the event
// loop for nothing; a write that has to wait adds it back), and has the peer's end of sending
// reported apart from its bytes (`EPOLLRDHUP`), which `peer_end_reported` reads. One
// `epoll_ctl`, with no operation pending on the socket. False when it could not, or when the
// socket's event loop was not made for one thread (concurrency hint 1); the functions below must
// then not be relied on for this socket.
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
