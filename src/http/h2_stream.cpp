// HTTP/2 streams: each complete request is answered by its own coroutine, so streams of one
// connection are served side by side.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>

#include "http/h2_session.hpp"
#include "log/log.hpp"

namespace gatrix::http::detail {

namespace asio = boost::asio;

namespace {

// More client resets than this within RESET_WINDOW end the connection with ENHANCE_YOUR_CALM:
// opening and cancelling streams in a loop costs the server work at no cost to the client.
constexpr unsigned RAPID_RESET_LIMIT = 200;
constexpr auto RESET_WINDOW = std::chrono::seconds(1);

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

void lower_case(std::string& name) {
    for (char& ch : name)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
}

}  // namespace

void H2Session::mark_ready(int32_t stream_id) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end() || it->second->dispatched) return;
    it->second->dispatched = true;
    ready_.push_back(it->second);
}

void H2Session::dispatch_ready() {
    for (auto& stream : ready_) {
        if (stream->closed) continue;  // reset in the same batch: never started
        stream->running = true;
        auto signal = std::make_shared<asio::cancellation_signal>();
        stream->cancel = signal;
        asio::co_spawn(executor_, answer(shared_from_this(), stream),
                       asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    }
    ready_.clear();
}

void H2Session::stream_closed(int32_t stream_id) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    auto stream = std::move(it->second);
    streams_.erase(it);
    stream->closed = true;
    stream->in_flight.reset();
    if (stream->running) {
        // Ends the handler or the source at once (the upstream exchange with it). Posted: this
        // runs inside an nghttp2 callback.
        asio::post(executor_, [stream] {
            if (stream->running) stream->cancel->emit(asio::cancellation_type::terminal);
        });
    }
    if (streams_.empty()) idle_since_ = DeadlineClock::now();
    request_finished(*stream);
}

void H2Session::request_finished(H2Stream& stream) {
    if (stream.request_open) {
        stream.request_open = false;
        --unfinished_requests_;
    }
    arm_watchdog();
}

void H2Session::arm_watchdog() {
    if (!connection_) return;
    const auto idle_timeout = context_->limits.idle_timeout;
    if (unfinished_requests_ > 0)
        connection_->watchdog.arm(idle_timeout);
    else if (streams_.empty())
        connection_->watchdog.arm_until(idle_since_ + idle_timeout);
    else
        connection_->watchdog.disarm();  // answers may take long; the writer guards each write
}

void H2Session::count_reset() {
    const auto now = DeadlineClock::now();
    if (now - reset_window_start_ >= RESET_WINDOW) {
        reset_window_start_ = now;
        resets_in_window_ = 0;
    }
    if (++resets_in_window_ > RAPID_RESET_LIMIT) calm_down_ = true;
}

void H2Session::refuse_excess_streams() {
    for (int32_t id : refused_)
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    refused_.clear();
}

void H2Session::reset_finished_early() {
    for (int32_t id : finished_early_)
        if (nghttp2_session_get_stream_remote_close(session_, id) == 0)
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    finished_early_.clear();
}

void H2Session::stream_check_due(Deadline& entry) {
    auto& check = static_cast<StreamCheck&>(entry);
    H2Session& session = check.session;
    if (!session.session_) return;
    // The session's run holds it until close_all, which takes this entry off: it outlives the
    // check, whatever the check ends.
    check.arm_after(check.period);
    session.check_streams();
}

void H2Session::check_streams() {
    const auto& limits = context_->limits;
    const auto now = DeadlineClock::now();
    bool acted = false;
    for (auto& [id, stream] : streams_) {
        H2Stream& s = *stream;
        if (s.request_open && !s.dispatched) {
            if (now - s.last_received >= limits.body_stall_timeout || now - s.opened >= limits.body_timeout) {
                s.timed_out = true;
                s.early = true;  // reset once answered, since the client is still sending
                mark_ready(id);
                acted = true;
            }
            continue;
        }
        const bool waiting =
            s.submitted && (s.response.stream ? s.piece_pending : s.offset < s.response.body.size());
        if (waiting && now - s.last_sent >= limits.idle_timeout) {
            // Closes the stream once sent: its answer and its handler go with it.
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            s.submitted = false;
            acted = true;
        }
    }
    if (!acted) return;
    dispatch_ready();
    kick_writer();
}

asio::awaitable<void> H2Session::answer(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> stream) {
    try {
        const bool head_only = stream->request.method == "HEAD";
        Response response;
        if (stream->head_too_large) {
            response.status = 431;
        } else if (stream->timed_out) {
            response.status = 408;
        } else {
            Response handled = co_await call_handler(self->context_->handler, std::move(stream->request));
            response = std::move(handled);
        }
        // A stream gone meanwhile drops the answer here, its source with it.
        if (!stream->closed && self->session_) {
            stream->response = std::move(response);
            self->submit(*stream, head_only);
            if (stream->response.stream) co_await self->pump(*stream);
        }
    } catch (const std::exception& e) {
        GATRIX_ERROR(LOG_TARGET, "Answering a client's HTTP/2 stream failed: {}", e.what());
    }
    stream->response.stream.reset();
    stream->running = false;
}

void H2Session::submit(H2Stream& stream, bool head_only) {
    Response& response = stream.response;
    if (response.status < 100 || response.status > 999) response.status = 500;
    std::array<char, 4> status_text{};
    std::to_chars(status_text.data(), status_text.data() + 3, response.status);
    std::array<char, 24> length_text{};
    const auto length_end =
        std::to_chars(length_text.data(), length_text.data() + length_text.size(), response.body.size()).ptr;

    static thread_local std::vector<nghttp2_nv> fields;
    fields.clear();
    fields.push_back(make_nv(":status", std::string_view(status_text.data(), 3)));
    for (auto& h : response.headers) {
        if (is_hop_by_hop_header(h.name)) continue;
        lower_case(h.name);
        fields.push_back(make_nv(h.name, h.value));
    }
    const bool bodyless = has_no_body(response.status);
    if (!response.stream && !bodyless)
        fields.push_back(make_nv("content-length", std::string_view(length_text.data(), length_end)));

    const bool send_body = !head_only && !bodyless && (response.stream || !response.body.empty());
    if (!send_body) response.stream.reset();
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &H2Callbacks::read_body;
    const int rv = nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(),
                                           send_body ? &provider : nullptr);
    stream.submitted = rv == 0 && send_body;
    stream.last_sent = DeadlineClock::now();
    if (rv != 0) {
        GATRIX_DEBUG(LOG_TARGET, "HTTP/2 answer not submitted: {}", nghttp2_strerror(rv));
        response.stream.reset();
    }
    kick_writer();
}

asio::awaitable<void> H2Session::pump(H2Stream& stream) {
    BodySource& source = *stream.response.stream;
    stream.piece_taken.emplace(executor_, DeadlineClock::time_point::max());
    for (;;) {
        std::expected<std::optional<std::string>, std::string> piece;
        try {
            auto next = co_await source.next();
            piece = std::move(next);
        } catch (const std::exception& e) {
            piece = std::unexpected(std::string(e.what()));
        }
        if (stream.closed || !session_ || cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        if (!piece) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
            kick_writer();
            co_return;
        }
        if (!*piece) {
            stream.source_done = true;
            resume(stream);
            co_return;
        }
        if ((*piece)->empty()) continue;
        stream.piece = std::move(**piece);
        stream.offset = 0;
        stream.piece_pending = true;
        stream.last_sent = DeadlineClock::now();  // the client's wait starts now
        resume(stream);
        // The next piece is pulled only once nghttp2 has taken this one (flow control permitting).
        while (stream.piece_pending) {
            co_await stream.piece_taken->async_wait(asio::as_tuple(asio::use_awaitable));
            if (stream.closed || !session_ || cancelled(co_await asio::this_coro::cancellation_state))
                co_return;
        }
    }
}

void H2Session::resume(H2Stream& stream) {
    if (stream.deferred) {
        stream.deferred = false;
        nghttp2_session_resume_data(session_, stream.id);
    }
    kick_writer();
}

}  // namespace gatrix::http::detail
