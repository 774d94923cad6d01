// Arbitrary bytes as what an upstream answers, through the outgoing client's real transport
// (its response parser on a loopback connection, the reads of the head and the body in pieces,
// the pool's reuse of a kept connection) and the text decoding of the body by its charset.
// The first input byte is a mode, the rest the answers to one to three requests, separated by
// NEXT_MARK, each written in the pieces PAUSE_MARK (or WAIT_MARK, alike here) separates
// (fake_peer.hpp):
//   bits 0-1: how the body is read: 0 whole, 1 as text, 2 piece by piece (next_chunk),
//             3 whole within a limit;
//   bits 2-3: that limit: 0, 1, 64 or 4096 bytes;
//   bit 4:    POST with a body instead of GET;
//   bit 5:    an answer that ends by its own framing keeps the connection open for the next
//             request (the client then reuses it from its pool);
//   bit 6:    piece by piece, what is already buffered is taken first (take_buffered).
// Beyond "no crash": the client reads a response exactly when Beast's own response parser,
// given the same bytes at once, finds a whole one (interim 1xx answers skipped, as the client
// does), with the same status, fields and body; a limited read fails exactly when the body is
// longer than the limit; a text read is valid UTF-8, and the body itself when that already was
// UTF-8 without a byte-order mark and no other charset is named.
//
// Run: build-fuzz/fuzz/client_response_fuzz -dict=fuzz/http.dict -rss_limit_mb=2048 -timeout=10
// <scratch copy of fuzz/corpus/client_response/>; CI replays the seeds with -runs=0.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_peer.hpp"
#include "http/client.hpp"
#include "http/client_charset.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using gatrix::fuzz::FakePeer;

constexpr std::string_view NEXT_MARK = "\n#next\n";
constexpr std::size_t MAX_EXCHANGES = 3;
constexpr std::size_t LIMITS[] = {0, 1, 64, 4096};
// The client's own bound on a response head (client_connection.cpp).
constexpr std::uint32_t MAX_RESPONSE_HEAD_BYTES = 64 * 1024;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "client response: %s\n", what);
    std::abort();
}

// What Beast makes of the answer given whole and then the end of the connection.
struct Reference {
    unsigned status = 0;
    gatrix::http::Headers headers;
    std::string body;
    bool self_delimited = false;  // ended by its own framing, with no byte after it
};

// Feeds `bytes` to the parser until it is done or wants more than there is; false on an error.
template <typename Parser>
bool feed(Parser& parser, std::string_view& bytes, bool header_only) {
    boost::beast::error_code ec;
    while (!bytes.empty() && !parser.is_done() && !(header_only && parser.is_header_done())) {
        const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
        bytes.remove_prefix(used);
        if (ec == beast_http::error::need_more) ec = {};
        if (ec) return false;
        if (used == 0) break;
    }
    return true;
}

std::optional<Reference> reference(std::string_view bytes) {
    for (;;) {
        beast_http::response_parser<beast_http::string_body> parser;
        parser.body_limit(boost::none);
        parser.header_limit(MAX_RESPONSE_HEAD_BYTES);
        if (!feed(parser, bytes, true) || !parser.is_header_done()) return std::nullopt;
        const unsigned code = parser.get().result_int();
        if (code >= 100 && code < 200 && code != 101) continue;  // an interim answer
        Reference out;
        out.status = code;
        // The fields of the head only: a chunked body's trailer fields join the message later.
        for (const auto& field : parser.get())
            out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        parser.eager(true);
        if (!feed(parser, bytes, false)) return std::nullopt;
        out.self_delimited = parser.is_done() && bytes.empty();
        if (!parser.is_done()) {
            boost::beast::error_code ec;
            parser.put_eof(ec);
            if (ec || !parser.is_done()) return std::nullopt;
        }
        out.body = std::move(parser.get().body());
        return out;
    }
}

// Beast's field container keeps fields of one name together (each name's in arrival order),
// the client keeps them all in arrival order: the same fields when grouped by name alike.
bool same_fields(gatrix::http::Headers a, gatrix::http::Headers b) {
    const auto by_name = [](const gatrix::http::Header& x, const gatrix::http::Header& y) {
        return std::ranges::lexicographical_compare(x.name, y.name, [](char l, char r) {
            const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            return lower(l) < lower(r);
        });
    };
    std::ranges::stable_sort(a, by_name);
    std::ranges::stable_sort(b, by_name);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
    return true;
}

bool starts_with_bom(std::string_view body) {
    return body.starts_with("\xEF\xBB\xBF") || body.starts_with("\xFF\xFE") || body.starts_with("\xFE\xFF");
}

void check_text(std::string_view body, std::string_view content_type, std::string_view text) {
    if (!gatrix::text::is_valid_utf8(text)) fail("a text read is not valid UTF-8");
    const std::string charset = gatrix::http::client_detail::charset_of(content_type);
    const bool utf8_named = charset.empty() || gatrix::text::iequals(charset, "utf-8") ||
                            gatrix::text::iequals(charset, "utf8");
    if (utf8_named && !starts_with_bom(body) && gatrix::text::is_valid_utf8(body) && text != body)
        fail("a UTF-8 body did not read as itself");
}

struct Mode {
    unsigned read = 0;
    std::size_t limit = 0;
    bool post = false;
    bool buffered_first = false;
};

// One request and its answer, checked against the reference.
asio::awaitable<void> exchange(const gatrix::http::Client& client, const std::string& url, const Mode& mode,
                               const std::optional<Reference>& expected) {
    gatrix::http::Headers headers;
    std::string body;
    if (mode.post) {
        headers.push_back({"content-type", "application/json"});
        body = R"({"model":"m","messages":[]})";
    }
    auto response = co_await client.send(mode.post ? "POST" : "GET", url, std::move(headers), std::move(body));
    if (!response) {
        if (response.error().timed_out) fail("an exchange timed out");
        if (expected) fail("the client refused a response that Beast reads whole");
        co_return;
    }
    if (response->status() != (expected ? expected->status : response->status()))
        fail("the status differs from Beast's");
    if (!response->status_text().starts_with(std::to_string(response->status())))
        fail("the status text does not start with the code");
    if (expected && !same_fields(response->headers(), expected->headers)) fail("the fields differ from Beast's");

    std::optional<std::string> read;
    bool limited_out = false;
    switch (mode.read) {
        case 0: {
            auto all = co_await response->read_all();
            if (all) read = std::move(*all);
            break;
        }
        case 1: {
            auto text = co_await response->read_text();
            if (text) {
                const auto* type = gatrix::http::find_header(response->headers(), "content-type");
                if (expected)
                    check_text(expected->body, type ? std::string_view(type->value) : std::string_view(), *text);
                co_return;
            }
            break;
        }
        case 2: {
            std::string pieces;
            bool failed = false;
            for (;;) {
                if (mode.buffered_first)
                    if (auto piece = response->take_buffered()) {
                        if (piece->empty()) fail("take_buffered handed out an empty piece");
                        pieces.append(*piece);
                        continue;
                    }
                auto piece = co_await response->next_chunk();
                if (!piece) {
                    failed = true;
                    break;
                }
                if (!*piece) break;
                if ((*piece)->empty()) fail("next_chunk handed out an empty piece");
                pieces.append(**piece);
            }
            if (!failed) {
                if (!response->body_ended()) fail("the body ended without body_ended()");
                read = std::move(pieces);
            }
            break;
        }
        default: {
            auto all = co_await response->read_all(mode.limit);
            if (all) {
                if (all->size() > mode.limit) fail("a limited read returned more than its limit");
                read = std::move(*all);
            } else {
                limited_out = true;
            }
            break;
        }
    }
    if (!expected) {
        if (read) fail("the client read a whole body that Beast does not");
        co_return;
    }
    if (limited_out) {
        if (expected->body.size() <= mode.limit) fail("a limited read failed on a body within its limit");
        co_return;
    }
    if (!read) fail("the client failed to read a body that Beast reads whole");
    if (*read != expected->body) fail("the body differs from Beast's");
}

struct Target {
    asio::io_context io{1};
    FakePeer peer{io};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static Target* target = new Target();
    const std::uint8_t bits = data[0];
    Mode mode;
    mode.read = bits & 0x3;
    mode.limit = LIMITS[(bits >> 2) & 0x3];
    mode.post = bits & 0x10;
    const bool keep_open = bits & 0x20;
    mode.buffered_first = bits & 0x40;

    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string_view> answers = gatrix::fuzz::split_at(text, NEXT_MARK);
    if (answers.size() > MAX_EXCHANGES) answers.resize(MAX_EXCHANGES);

    FakePeer::Route route{"/", {}, 0};
    std::vector<std::optional<Reference>> expected;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        auto pieces = gatrix::fuzz::pieces_of(answers[i]);
        // A wait only costs time here: nothing watches the client while its answer is late.
        for (auto& piece : pieces) piece.after_wait = false;
        std::string whole;
        for (const auto& piece : pieces) whole.append(piece.bytes);
        expected.push_back(reference(whole));
        // Only an answer the client can see the end of, and that says nothing beyond it, leaves
        // the connection open: the next one's bytes are then exactly the next answer.
        const bool open = keep_open && i + 1 < answers.size() && expected.back() && expected.back()->self_delimited;
        route.answers.push_back({pieces, open});
    }

    auto created = gatrix::http::Client::create({.total_timeout = std::chrono::seconds(5)});
    if (!created) fail("cannot build the client");
    std::optional<gatrix::http::Client> client(std::move(*created));
    target->io.restart();
    target->peer.start({route});
    const std::string url = target->peer.base_url() + "/v1/answer";
    bool done = false;
    asio::co_spawn(
        target->io,
        [&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < answers.size(); ++i) co_await exchange(*client, url, mode, expected[i]);
        },
        [&](std::exception_ptr e) {
            if (e) fail("an exception escaped the client");
            done = true;
            target->peer.stop();
        });
    target->io.run_for(std::chrono::seconds(10));
    if (!done) fail("the exchanges did not end");
    // The pool's connections go with the client; their closing runs on the io_context.
    client.reset();
    target->io.restart();
    target->io.run_for(std::chrono::seconds(1));
    if (!target->io.stopped()) fail("work was left queued after the exchanges");
    return 0;
}
