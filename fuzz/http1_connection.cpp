// Arbitrary bytes from a client through the server's real connection code (protocol detection,
// the HTTP/1.1 session and its parser) to the router and on to a fuzzed upstream and local
// model. The input is a settings byte, then the client's bytes and the answers, as
// connection_harness.hpp lays them out; everything the server answers is read until it closes.
// Beyond "no crash" and the checks of connection_harness.hpp: the answer is a sequence of whole
// HTTP/1.1 responses (a HEAD answer without its body; the last one may be cut short where the
// idle time-out or a broken-off upstream stream may cut it), at most one final response for every request the
// router received (the client's half-close cancels what is still being handled), and at most one
// more, a refusal (400 or 431), last, after all of them.
//
// Run: build-fuzz/fuzz/http1_connection_fuzz -dict=fuzz/http.dict -rss_limit_mb=2048 -timeout=10
// <scratch copy of fuzz/corpus/http1_connection/>; CI replays the seeds with -runs=0.
// fuzz/corpus/make_http1_seeds.sh writes the seeds.

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connection_harness.hpp"

namespace {

namespace beast_http = boost::beast::http;
using gatrix::fuzz::fail;

constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

constexpr unsigned CUT_SHORT = 0;

// Reads one response off the front of `out`; returns its status, or CUT_SHORT when `out` ends
// inside it and `may_be_cut` allows that (it then has to be the last).
unsigned take_response(std::string_view& out, bool head_request, bool may_be_cut) {
    beast_http::response_parser<beast_http::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    parser.header_limit(1024 * 1024);
    parser.skip(head_request);
    while (!parser.is_done()) {
        boost::beast::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(out.data(), out.size()), ec);
        out.remove_prefix(used);
        if (parser.is_done()) break;
        // Cut short, what is left is a piece too short to parse (or nothing at all).
        if (may_be_cut && (out.empty() || (ec == beast_http::error::need_more && used == 0))) return CUT_SHORT;
        if ((ec && ec != beast_http::error::need_more) || used == 0)
            fail("the answer is not a sequence of whole HTTP/1.1 responses");
    }
    if (parser.get().version() != 11) fail("a response is not HTTP/1.1");
    return parser.get().result_int();
}

void check_answer(std::string_view out, const std::vector<std::string>& methods, bool may_be_cut) {
    std::size_t finals = 0;
    unsigned last_status = 0;
    while (!out.empty()) {
        const bool head_request = finals < methods.size() && methods[finals] == "HEAD";
        const unsigned status = take_response(out, head_request, may_be_cut);
        if (status == CUT_SHORT) return;
        if (status >= 100 && status < 200) continue;  // 100 Continue before the final answer
        ++finals;
        last_status = status;
    }
    if (finals == methods.size()) return;
    // The client half-closes as soon as it has sent everything, and a client that ends its side
    // counts as gone: the requests still being handled are cancelled and get no answer. So the
    // answers may stop short of the requests, but never say more than they asked.
    if (finals < methods.size()) return;
    if (finals == methods.size() + 1 && (last_status == 400 || last_status == 431)) return;
    fail("the final responses do not match the requests the router received");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto input = gatrix::fuzz::Input::parse(data[0], text);
    auto exchange = gatrix::fuzz::ConnectionHarness::instance().run(input);
    // A client preface sends the connection down the HTTP/2 road: the other target checks that.
    std::string first_bytes;
    for (std::string_view piece : input.pieces) {
        first_bytes.append(piece);
        if (first_bytes.size() >= HTTP2_PREFACE.size()) break;
    }
    if (!std::string_view(first_bytes).starts_with(HTTP2_PREFACE))
        check_answer(exchange.answer, exchange.methods, input.may_be_cut());
    return 0;
}
