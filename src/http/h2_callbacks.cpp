// nghttp2 callbacks of the server session. They record what arrived and never call back into
// the session; the reader acts once nghttp2_session_mem_recv has returned.

#include <charconv>
#include <cstring>

#include "http/h2_session.hpp"

namespace gatrix::http::detail {

namespace {

H2Session& session_of(void* user_data) {
    return *static_cast<H2Session*>(user_data);
}

H2Stream* stream_of(nghttp2_session* session, int32_t stream_id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
}

std::string_view view(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// HTTP/2 counts each field as name + value + 32 bytes.
constexpr std::size_t FIELD_OVERHEAD = 32;
// Body bytes of a refused request dropped before it is answered without waiting for its end.
constexpr std::size_t UPLOAD_DROP_LIMIT = MAX_BODY_BYTES;  // whatever the body limit

}  // namespace

const nghttp2_session_callbacks* H2Callbacks::table() {
    static const nghttp2_session_callbacks* callbacks = [] {
        nghttp2_session_callbacks* c = nullptr;
        nghttp2_session_callbacks_new(&c);
        nghttp2_session_callbacks_set_on_begin_frame_callback(c, &H2Callbacks::on_begin_frame);
        nghttp2_session_callbacks_set_on_begin_headers_callback(c, &H2Callbacks::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(c, &H2Callbacks::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(c, &H2Callbacks::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, &H2Callbacks::on_data_chunk_recv);
        nghttp2_session_callbacks_set_on_frame_send_callback(c, &H2Callbacks::on_frame_send);
        nghttp2_session_callbacks_set_on_stream_close_callback(c, &H2Callbacks::on_stream_close);
        return c;
    }();
    return callbacks;
}

int H2Callbacks::on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data) {
    if (hd->type != NGHTTP2_HEADERS || hd->stream_id <= 0) return 0;
    auto& self = session_of(user_data);
    if (hd->stream_id > self.highest_stream_id_) {
        self.highest_stream_id_ = hd->stream_id;
        return 0;
    }
    // HEADERS on an id at or below one already used, for no open stream: the stream ids of a
    // connection only grow. nghttp2 drops such a frame silently; it ends the connection here.
    if (!nghttp2_session_find_stream(session, hd->stream_id)) self.violation_ = true;
    return 0;
}

int H2Callbacks::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = session_of(user_data);
    if (self.streams_.size() >= self.context_->limits.max_concurrent_streams) {
        // Nothing of it is kept; it is refused once nghttp2 has returned.
        self.refused_.push_back(frame->hd.stream_id);
        return 0;
    }
    auto stream = std::make_shared<H2Stream>(frame->hd.stream_id);
    stream->in_flight = Tracker::Request(*self.context_->tracker);
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
    self.streams_.emplace(frame->hd.stream_id, std::move(stream));
    ++self.unfinished_requests_;
    self.arm_watchdog();
    return 0;
}

int H2Callbacks::on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                           size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
        return 0;  // trailers
    H2Stream* stream = stream_of(session, frame->hd.stream_id);
    if (!stream || stream->head_too_large) return 0;
    const auto& limits = session_of(user_data).context_->limits;
    stream->header_bytes += namelen + valuelen + FIELD_OVERHEAD;
    if (++stream->header_count > limits.max_header_count || stream->header_bytes > limits.max_header_bytes) {
        // Answered with 431 once the head is complete; nothing more of it is kept.
        stream->head_too_large = true;
        stream->request = Request{};
        return 0;
    }
    const auto n = view(name, namelen);
    const auto v = view(value, valuelen);
    Request& request = stream->request;
    if (!n.empty() && n.front() == ':') {
        if (n == ":method") {
            request.method.assign(v);
        } else if (n == ":path") {
            request.target.assign(v);
            request.path.assign(path_of(v));
        } else if (n == ":authority") {
            request.headers.push_back(Header{"host", std::string(v)});
        }
        return 0;
    }
    request.headers.push_back(Header{std::string(n), std::string(v)});
    return 0;
}

int H2Callbacks::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto& self = session_of(user_data);
    const int32_t id = frame->hd.stream_id;
    switch (frame->hd.type) {
        case NGHTTP2_HEADERS: {
            H2Stream* stream = stream_of(session, id);
            if (!stream) return 0;
            if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                // A declared length over the limit: nothing of the body will be kept.
                if (const Header* length = find_header(stream->request.headers, "content-length")) {
                    std::uint64_t declared = 0;
                    const auto& text = length->value;
                    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
                    if (ec == std::errc() && end == text.data() + text.size() &&
                        declared > self.context_->limits.max_body_bytes)
                        stream->request.body_too_large = true;
                }
            }
            if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
                self.request_finished(*stream);
                self.mark_ready(id);
            }
            return 0;
        }
        case NGHTTP2_DATA:
            if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
                if (H2Stream* stream = stream_of(session, id)) self.request_finished(*stream);
                self.mark_ready(id);
            }
            return 0;
        case NGHTTP2_RST_STREAM: self.count_reset(); return 0;
        default: return 0;
    }
}

int H2Callbacks::on_data_chunk_recv(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                                    size_t len, void* user_data) {
    H2Stream* stream = stream_of(session, stream_id);
    if (!stream) return 0;
    stream->last_received = DeadlineClock::now();
    Request& request = stream->request;
    if (!stream->dispatched && !stream->head_too_large && !request.body_too_large) {
        if (request.body.size() + len <= session_of(user_data).context_->limits.max_body_bytes) {
            request.body.append(reinterpret_cast<const char*>(data), len);
            return 0;
        }
        request.body_too_large = true;
        std::string().swap(request.body);
    }
    // A refused request is answered when it ends, as clients expect; one that goes on
    // for too long is answered at once and then told to stop.
    stream->dropped += len;
    if (!stream->dispatched && stream->dropped > UPLOAD_DROP_LIMIT) {
        stream->early = true;
        session_of(user_data).mark_ready(stream_id);
    }
    return 0;
}

int H2Callbacks::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
        // The client broke the protocol or overdid something: nghttp2 names what in the GOAWAY.
        const auto& goaway = frame->goaway;
        std::string cause = nghttp2_http2_strerror(goaway.error_code);
        if (goaway.opaque_data_len > 0)
            cause.append(" (").append(view(goaway.opaque_data, goaway.opaque_data_len)).append(")");
        session_of(user_data).warn_ended(cause);
        return 0;
    }
    const bool ends_stream = (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
                             (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (!ends_stream) return 0;
    H2Stream* stream = stream_of(session, frame->hd.stream_id);
    if (!stream) return 0;
    // The answer is out while the request is still coming: the client is told to stop
    // (NO_ERROR) by the writer, outside nghttp2's callbacks.
    if (stream->early) session_of(user_data).finished_early_.push_back(stream->id);
    return 0;
}

int H2Callbacks::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    session_of(user_data).stream_closed(stream_id);
    return 0;
}

ssize_t H2Callbacks::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                               nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<H2Stream*>(source->ptr);
    Response& response = stream.response;
    stream.last_sent = DeadlineClock::now();
    if (!response.stream) {
        const std::size_t n = std::min(length, response.body.size() - stream.offset);
        std::memcpy(buf, response.body.data() + stream.offset, n);
        stream.offset += n;
        if (stream.offset == response.body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
    if (stream.piece_pending) {
        const std::size_t n = std::min(length, stream.piece.size() - stream.offset);
        std::memcpy(buf, stream.piece.data() + stream.offset, n);
        stream.offset += n;
        if (stream.offset == stream.piece.size()) {
            stream.piece_pending = false;
            stream.offset = 0;
            if (stream.piece_taken) stream.piece_taken->cancel();  // the pump pulls the next piece
        }
        return static_cast<ssize_t>(n);
    }
    if (stream.source_done) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    stream.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
}

}  // namespace gatrix::http::detail
