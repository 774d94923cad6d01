#pragma once
// Internal: one HTTP/1.1 connection, from the first request to the last answer.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/h1_parser.hpp"
#include "http/server_connection.hpp"

namespace gatrix::http::detail {

// Watching an HTTP/1.1 client while its answer is worked out costs a read attempt on its socket;
// most answers are ready within a few milliseconds, long before a client that leaves could be
// served any better by noticing it. A watch is therefore armed only once its answer has taken
// this long.
inline constexpr std::chrono::milliseconds WATCH_DELAY{20};

// Reads requests in order (pipelined ones wait in `buffer_`), hands each to the handler and
// writes its answer before the next request is parsed. Owned by the connection; everything runs
// on the connection's executor.
class H1Session {
public:
    H1Session(Connection& connection, ReadBuffer&& already_read);
    ~H1Session();
    H1Session(const H1Session&) = delete;
    H1Session& operator=(const H1Session&) = delete;

    // Serves requests until the connection ends (false) or waits idle, with nothing of the next
    // request read (true): the owner then reads into `idle_buffer`, reports with `idle_read`
    // and calls run again.
    // `self` is this session, held by the run whatever happens to the connection meanwhile.
    boost::asio::awaitable<bool> run(std::shared_ptr<H1Session> self);
    boost::asio::mutable_buffer idle_buffer();
    void idle_read(std::size_t n);
    // Gives back the read buffer of a connection that waits idle (nothing of a request in it).
    void settle();
    // See http1_answer_at_hand.
    AtHand answer_at_hand();

private:
    enum class Read { Ok, Idle, Closed, Malformed, HeadTooLarge, TimedOut };
    enum class Relay { Complete, SourceFailed, ClientGone, WriteFailed };

    // Parses the head from the bytes at hand (`consumed` counts what the head took so far);
    // std::nullopt when more must be read.
    std::optional<Read> parse_head(H1RequestParser& parser, std::size_t& consumed);
    // Reads until the head is whole; the bytes at hand were parsed already.
    boost::asio::awaitable<Read> read_head(H1RequestParser& parser, std::size_t consumed);
    boost::asio::awaitable<Read> read_body(H1RequestParser& parser);
    boost::asio::awaitable<bool> write_all(std::string_view first, std::string_view second = {});
    // Runs the handler while watching the client; std::nullopt when the client left first (the
    // handler is then cancelled and has ended).
    boost::asio::awaitable<std::optional<Response>> handle(Request request);
    // Writes the answer; false when the connection cannot go on (write failed, stream aborted).
    boost::asio::awaitable<bool> answer(Response& response, const H1RequestParser& parser, bool head_only,
                                        bool& keep_alive);
    // Puts the head of `response` in `head` (keep_alive may turn false); true when a body
    // follows it.
    static bool build_head(std::string& head, Response& response, int version, bool head_only,
                           bool& keep_alive);
    // The head is in `head_`; streams the body after it (chunk-framed when `chunked`).
    boost::asio::awaitable<bool> answer_streamed(BodySource& stream, bool chunked);
    // Answers a request that could not be parsed, then closes.
    boost::asio::awaitable<void> refuse(unsigned status);
    // Stops sending, then reads and drops what the client still sends for a short while, so
    // that closing with unread bytes does not reset the connection before the answer arrives.
    boost::asio::awaitable<void> linger();

    // Streams the body of `response` (its head already written); see h1_relay.cpp.
    boost::asio::awaitable<Relay> relay(BodySource& source, bool chunked);
    boost::asio::awaitable<Relay> pump(BodySource& source, bool chunked);
    // One write of `head` (may be empty), the piece `data` (chunk-framed when `chunked`) and,
    // when `last`, the end of a chunked body.
    boost::asio::awaitable<bool> write_piece(std::string_view head, std::string_view data, bool chunked,
                                             bool last);
    // While an answer is worked out or streamed, the client socket is watched by a readiness
    // wait (a completion handler, no coroutine): bytes the client pipelines meanwhile are kept
    // for the next request, and its leaving cancels the work through the connection's `stop`.
    void watch_client();
    void stop_watching();
    void arm_watch();
    // The watch's delay has passed while its answer is still worked out.
    static void watch_due(Deadline& entry);
    void client_readable();
    // Cancels the work for the answer through the connection's `stop`.
    void client_left();

    Connection& c_;
    const ServerLimits& limits_;
    ReadBuffer buffer_;
    // The client has ended its side (or the socket failed): no read may wait for more bytes.
    // Remembered because a reactor that saw the end once need not report it again.
    bool peer_done_ = false;
    bool client_gone_ = false;  // left while its answer was worked out or streamed
    // Its deadline is armed from the start of an answer until the watch is (WATCH_DELAY).
    struct Watch : Deadline {
        explicit Watch(const boost::asio::any_io_executor& executor) : Deadline(executor, &watch_due) {}
        H1Session* session = nullptr;
        unsigned generation = 0;  // a wait of an earlier generation finds nothing to do
        bool active = false;
        bool armed = false;  // a peek is pending on the socket
        char peeked = 0;     // where the watch's peek puts its byte
    };
    // Shared with the pending wait, whose completion may run after the session has ended.
    std::shared_ptr<Watch> watch_;
    std::string head_;  // the response head being written; its capacity is kept while requests follow
    // What answer_at_hand leaves to the coroutine: a request it parsed (whole or in part) but
    // does not answer, or the part of an answer the socket did not take at once.
    struct Pending {
        std::optional<H1RequestParser> parser;
        std::optional<Read> read;  // the head's parse; none while incomplete
        std::size_t consumed = 0;  // what the head took so far
        std::string unsent;
        bool close_after_unsent = false;
    };
    std::unique_ptr<Pending> pending_;
};

}  // namespace gatrix::http::detail
