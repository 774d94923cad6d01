#pragma once
// Watching an upstream answer go by, piece by piece, for the usage it reports.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/metrics.hpp"
#include "server/upstream_usage.hpp"

namespace gatrix::server {

// Reads the token usage of one upstream answer from the pieces of its body as they are relayed,
// and counts it in gatrix_upstream_tokens_total. It sees only views of the pieces, which go on
// unchanged and uncopied; what it keeps is bounded.
//
// An event stream is split into events as the event-stream format has it (lines ending in LF,
// CRLF or CR, an event ending at a blank line, `data` lines joined by LF); only the data of an
// event that may hold usage is parsed. An event is kept across pieces only while it is unfinished,
// and one longer than MAX_EVENT_BYTES is skipped, not kept. When several events report the same
// kind (a stream whose every chunk carries its running usage), the last one's count stands.
//
// A JSON answer relayed piece by piece keeps its last TAIL_BYTES: the usage is a top-level
// member near its end. A body that fit in the tail is read whole; otherwise the tail's last
// `usage` member whose object ends the top-level object is read.
//
// The counts go to the metrics once: when the body has ended (`finish`), or, for a stream that
// breaks off or that the client leaves, when the tap is destroyed. Not thread-safe: one answer's
// pieces come in order from one relay.
class UsageTap {
public:
    enum class Framing { Json, EventStream };

    static constexpr std::size_t MAX_EVENT_BYTES = 1024 * 1024;
    static constexpr std::size_t TAIL_BYTES = 16 * 1024;

    UsageTap(metrics::ClientProtocol protocol, Framing framing);
    // A tap for the protocol of a client adapter's name, or nothing for a name it does not know.
    static std::optional<UsageTap> for_protocol(std::string_view name, Framing framing);
    // The moved-from tap counts nothing.
    UsageTap(UsageTap&& other) noexcept;
    UsageTap& operator=(UsageTap&&) = delete;
    UsageTap(const UsageTap&) = delete;
    ~UsageTap();

    // The next piece of the body, in order.
    void feed(std::string_view piece);
    // The whole body has been fed. Reads a JSON answer's tail and counts what was read; an
    // unfinished last event is dropped, as a client drops it. Later calls do nothing.
    void finish();

    // What has been read so far and not yet counted.
    const UsageReading& reading() const { return reading_; }

private:
    void feed_events(std::string_view piece);
    void end_event(std::string_view rest);
    void keep_event(std::string_view part);
    void read_event(std::string_view event);
    void feed_tail(std::string_view piece);
    void read_tail();
    void count();

    metrics::ClientProtocol protocol_;
    Framing framing_;
    UsageReading reading_;
    bool done_ = false;

    // Event streams: the unfinished event's bytes from earlier pieces; whether the current line
    // is still empty; a CR just ended a line (an LF that follows belongs to it); whether the
    // current event has grown past the limit.
    std::string carry_;
    bool line_empty_ = true;
    bool after_cr_ = false;
    bool oversized_ = false;
    std::string data_;  // an event's data when it spans several lines

    // JSON answers: the last bytes of the body (up to twice TAIL_BYTES, so that dropping the
    // front happens once per TAIL_BYTES), and how many bytes came in all.
    std::string tail_;
    std::uint64_t body_bytes_ = 0;
};

}  // namespace gatrix::server
