// Arbitrary HTTP/2 frames from a client through the server's real connection code (protocol
// detection, the nghttp2 session, its callbacks and the stream coroutines) to the router and on
// to a fuzzed upstream and local model. The first input byte is the harness's settings byte
// (connection_harness.hpp), the second a mode, the rest the client's frames and the answers as
// the harness lays them out:
//   mode bit 0 set: the client connection preface goes first, so the fuzzer spends its time on
//   frames.
// Beyond "no crash" and the checks of connection_harness.hpp: when the client spoke HTTP/2 and
// half-closed only at rest, what the server had sent by then is whole frames, its SETTINGS first.
//
// Run: build-fuzz/fuzz/http2_connection_fuzz -dict=fuzz/http.dict -rss_limit_mb=2048 -timeout=10
// <scratch copy of fuzz/corpus/http2_connection/>; CI replays the seeds with -runs=0.
// fuzz/corpus/make_http2_seeds.sh writes the seeds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connection_harness.hpp"

namespace {

using gatrix::fuzz::fail;

constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t FRAME_HEAD = 9;
constexpr std::uint8_t SETTINGS = 0x4;
constexpr std::uint8_t ACK = 0x1;

std::uint32_t big_endian(std::string_view bytes) {
    std::uint32_t value = 0;
    for (unsigned char b : bytes) value = (value << 8) | b;
    return value;
}

void check_frames(std::string_view out) {
    bool first = true;
    while (!out.empty()) {
        if (out.size() < FRAME_HEAD) fail("the server sent part of a frame head");
        const std::uint32_t length = big_endian(out.substr(0, 3));
        const auto type = static_cast<std::uint8_t>(out[3]);
        const auto flags = static_cast<std::uint8_t>(out[4]);
        const std::uint32_t stream = big_endian(out.substr(5, 4)) & 0x7fffffffu;
        if (first && (type != SETTINGS || (flags & ACK) || stream != 0))
            fail("the server's first frame is not its SETTINGS");
        if (out.size() - FRAME_HEAD < length) fail("the server sent part of a frame");
        out.remove_prefix(FRAME_HEAD + length);
        first = false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool with_preface = data[1] & 0x1;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    auto input = gatrix::fuzz::Input::parse(data[0], text);
    if (with_preface) input.lead = PREFACE;
    auto exchange = gatrix::fuzz::ConnectionHarness::instance().run(input);
    std::string first_bytes(input.lead);
    for (std::string_view piece : input.pieces) {
        first_bytes.append(piece);
        if (first_bytes.size() >= PREFACE.size()) break;
    }
    // Before the client's half-close, whatever the server wrote was whole frames; after it, a
    // write may have been cut.
    if (input.half_close_at_rest() && std::string_view(first_bytes).starts_with(PREFACE))
        check_frames(std::string_view(exchange.answer).substr(0, exchange.answer_at_rest));
    return 0;
}
