#pragma once
// Internal: one HTTP/2 connection (cleartext, prior knowledge) driven by nghttp2.
//
// Bytes go in through nghttp2_session_mem_recv and out through one write at a time that drains
// nghttp2_session_mem_send. nghttp2 is never called from inside its own callbacks: callbacks only
// record what happened, and the reader acts on it once mem_recv has returned.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nghttp2/nghttp2.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/server_connection.hpp"

namespace gatrix::http::detail {

// One request/response exchange. Shared by the session's table (while nghttp2 has the stream
// open) and the coroutine that answers it.
struct H2Stream {
    explicit H2Stream(int32_t stream_id) : id(stream_id) {}

    int32_t id;
    Request request;
    std::size_t header_bytes = 0;  // as HTTP/2 counts a header list: name + value + 32 per field
    std::size_t header_count = 0;
    bool head_too_large = false;
    bool dispatched = false;   // handed to the handler; later request bytes are dropped
    bool early = false;        // answered before the client ended its request (a long refusal)
    std::size_t dropped = 0;   // body bytes of a refused request, not kept
    bool request_open = true;  // the client has not ended its request yet
    bool closed = false;       // nghttp2 closed it (answered, reset by the client, connection gone)
    bool running = false;      // its coroutine has not finished
    bool timed_out = false;    // its request body stalled or took too long: answered 408
    bool submitted = false;    // its answer's body has been handed to nghttp2
    DeadlineClock::time_point opened = DeadlineClock::now();
    DeadlineClock::time_point last_received = opened;  // the last request byte
    DeadlineClock::time_point last_sent = opened;      // the last answer byte nghttp2 took
    Tracker::Request in_flight;                        // counted from its opening until it closes

    // The answer, kept here while nghttp2 pulls the body through the data provider.
    Response response;
    std::size_t offset = 0;  // into `response.body`, or into `piece` for a stream
    std::string piece;       // the source's piece not yet taken by nghttp2
    bool piece_pending = false;
    bool source_done = false;
    bool deferred = false;  // the provider returned NGHTTP2_ERR_DEFERRED
    std::optional<boost::asio::steady_timer> piece_taken;
    // Ends the answering coroutine when the stream closes. Shared with that coroutine's
    // completion handler, which Asio may still use after the coroutine body has returned.
    std::shared_ptr<boost::asio::cancellation_signal> cancel;
};

// The nghttp2 callbacks of a server session (h2_callbacks.cpp). They only record what happened.
struct H2Callbacks {
    static const nghttp2_session_callbacks* table();
    static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data);
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void* user_data);
    static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t flags, void* user_data);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void* user_data);
    static int on_data_chunk_recv(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data,
                                  size_t len, void* user_data);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void* user_data);
    static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data);
    // The data provider of every answer with a body.
    static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                             uint32_t* data_flags, nghttp2_data_source* source, void* user_data);
};

class H2Session : public std::enable_shared_from_this<H2Session> {
public:
    explicit H2Session(Connection& connection);
    ~H2Session();
    H2Session(const H2Session&) = delete;
    H2Session& operator=(const H2Session&) = delete;

    // Serves the connection until either side ends it. Streams still answering afterwards find
    // the session gone and stop.
    boost::asio::awaitable<void> run(std::string already_read);

private:
    friend struct H2Callbacks;

    bool start();
    bool feed(const uint8_t* data, std::size_t size);
    boost::asio::awaitable<void> read_loop(std::string already_read);
    boost::asio::awaitable<void> write_loop();
    void kick_writer();
    void close_all();
    // Winds the connection down: GOAWAY, the open streams are still answered.
    void go_away();
    // The one WARN line of a connection the client's conduct ends (a flood, rapid resets, a
    // protocol violation).
    void warn_ended(std::string_view cause);

    // Stream side (h2_stream.cpp).
    void mark_ready(int32_t stream_id);
    void dispatch_ready();
    void stream_closed(int32_t stream_id);
    void count_reset();
    // The client ended `stream`'s request, or the stream closed (perhaps before it did); then
    // sets the deadline anew.
    void request_finished(H2Stream& stream);
    // Sets the connection's deadline from what it waits for: the client, while a request is
    // unfinished (renewed by every read); nothing, while streams only wait for their answers;
    // the idle time-out, without streams.
    void arm_watchdog();
    void reset_finished_early();
    // Every so often (the check's deadline, re-armed each time it fires): answers 408 to
    // requests whose body stalls or takes too long, and resets streams whose answer the client
    // has taken no byte of for an idle time-out (its flow-control window stays closed).
    static void stream_check_due(Deadline& entry);
    void check_streams();
    // Refuses the streams opened beyond the limit, each by itself (REFUSED_STREAM).
    void refuse_excess_streams();
    // Writes the concurrency limit into the first SETTINGS frame in `out_` (see start()).
    void advertise_stream_limit();
    static boost::asio::awaitable<void> answer(std::shared_ptr<H2Session> self,
                                               std::shared_ptr<H2Stream> stream);
    void submit(H2Stream& stream, bool head_only);
    boost::asio::awaitable<void> pump(H2Stream& stream);
    void resume(H2Stream& stream);

    Connection* connection_;  // null once the connection has ended
    std::shared_ptr<const ServerContext> context_;
    boost::asio::any_io_executor executor_;
    nghttp2_session* session_ = nullptr;  // null once the connection has ended

    std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
    std::vector<std::shared_ptr<H2Stream>> ready_;  // requests completed by the last mem_recv
    std::vector<int32_t> finished_early_;           // answered early and still uploading: to reset
    std::vector<int32_t> refused_;                  // opened beyond the concurrency limit: to refuse
    int32_t highest_stream_id_ = 0;                 // the highest stream id the client has used
    bool violation_ = false;                        // the client broke a rule nghttp2 lets pass
    bool limit_advertised_ = false;                 // the first SETTINGS frame has been patched
    bool going_away_ = false;
    bool warned_ = false;                  // the connection's one WARN line about the client's abuse is out
    std::size_t unfinished_requests_ = 0;  // open streams whose request has not ended
    DeadlineClock::time_point idle_since_;

    std::string out_;
    boost::asio::steady_timer wake_;
    bool writer_waiting_ = false;

    DeadlineClock::time_point reset_window_start_{};
    unsigned resets_in_window_ = 0;
    bool calm_down_ = false;

    struct StreamCheck : Deadline {
        StreamCheck(const boost::asio::any_io_executor& executor, H2Session& owner)
            : Deadline(executor, &stream_check_due), session(owner) {}
        H2Session& session;
        DeadlineClock::duration period{};
    };
    StreamCheck stream_check_;
};

}  // namespace gatrix::http::detail
