// Behaviour that must be the same on HTTP/1.1 and HTTP/2, driven with curl.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>
#include <stdexcept>

#include "server_test_support.hpp"

namespace gatrix::http::server_test {
namespace {

using namespace std::chrono_literals;

// Runs each test twice, once per protocol, by passing a different curl flag, and compares curl's
// printed output with the same expected text. A test starts its own RunningServer with a handler,
// has the fixture's curl() put the protocol flag before its arguments, and runs the result either
// to completion or as a process it can read from midway. Bodies for the upload test come from
// temporary files. The suite instantiation at the end supplies the two flags.
struct Protocol {
    const char* name;
    const char* curl_flag;
};

class ServerProtocols : public ::testing::TestWithParam<Protocol> {
protected:
    // For Http1, arguments "-N URL" become "-s --http1.1 -N URL". The -s keeps curl's progress
    // meter out of the output that tests compare exactly.
    std::string curl(const std::string& arguments) const {
        return std::string("-s ") + GetParam().curl_flag + " " + arguments;
    }
};

// Writes size bytes of 'x' in blocks of 64 KiB: 2097153 bytes take 32 full blocks and one of a
// single byte. The stream closes on return, so the file is complete when the caller hands it to
// curl. The caller removes it.
std::filesystem::path body_file(std::size_t size) {
    // Unique per process: ctest runs the protocol variants of this test in parallel.
    auto path = std::filesystem::temp_directory_path() /
                ("gatrix_server_body_" + std::to_string(::getpid()) + "_" + std::to_string(size));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string block(64 * 1024, 'x');
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    return path;
}

TEST_P(ServerProtocols, RequestsReachTheHandlerAlike) {
    RunningServer server(echo_handler());
    struct Case {
        std::string arguments;
        std::string expected;
    };
    const Case cases[] = {
        {"-H 'X-Test: abc' '" + server.url("/echo?q=1") + "'",
         "GET /echo target=/echo?q=1 size=0 too_large=0 x-test=abc"},
        {"--data-binary hello '" + server.url("/submit") + "'",
         "POST /submit target=/submit size=5 too_large=0 x-test="},
        {"-X DELETE '" + server.url("/a/b?x=1&y=2") + "'",
         "DELETE /a/b target=/a/b?x=1&y=2 size=0 too_large=0 x-test="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        // The -w text is printed after the body, so each expected echo line is followed by a space
        // and the status.
        const auto got = run_curl(curl("-w ' %{http_code}' " + c.arguments));
        EXPECT_EQ(got.exit_code, 0);
        EXPECT_EQ(got.output, c.expected + " 200");
    }
}

TEST_P(ServerProtocols, BodyLimitIsExactlyTwoMebibytes) {
    RunningServer server(echo_handler());
    struct Case {
        std::size_t size;
        const char* extra;  // with and without "Expect: 100-continue" on HTTP/1.1
        std::string expected;
    };
    // Each size is sent twice because curl adds "Expect: 100-continue" to large HTTP/1.1 uploads
    // by itself, and -H 'Expect:' removes it. One byte over the limit still reaches the handler,
    // with size=0 and too_large=1, so the status stays 200 in all four cases.
    const Case cases[] = {
        {MAX_BODY_BYTES, "", "size=2097152 too_large=0"},
        {MAX_BODY_BYTES + 1, "", "size=0 too_large=1"},
        {MAX_BODY_BYTES, "-H 'Expect:'", "size=2097152 too_large=0"},
        {MAX_BODY_BYTES + 1, "-H 'Expect:'", "size=0 too_large=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + c.extra);
        const auto file = body_file(c.size);
        const auto got = run_curl(curl(std::string(c.extra) + " -w ' %{http_code}' --data-binary @" +
                                       file.string() + " " + server.url("/upload")));
        std::filesystem::remove(file);
        EXPECT_EQ(got.output, "POST /upload target=/upload " + c.expected + " x-test= 200")
            << "exit " << got.exit_code;
    }
}

TEST_P(ServerProtocols, StreamedPiecesReachTheClientOneByOne) {
    // Shared between the test and the handler, since the test still reads its flags after the
    // response has ended.
    auto gate = std::make_shared<GateState>();
    RunningServer server([gate](Request) -> boost::asio::awaitable<Response> {
        Response response;
        response.headers.push_back({"Content-Type", "text/event-stream"});
        response.stream = gated_source(gate, "first|", "second|", 5s);
        co_return response;
    });
    // -N turns off curl's output buffering; otherwise "first|" could stay inside curl until the
    // stream ends, and the read below would time out.
    CurlProcess curl_run(curl("-N " + server.url("/stream")));
    // The second piece is produced only after the first was seen here.
    ASSERT_TRUE(curl_run.read_until("first|", 5s)) << curl_run.output();
    gate->release.set();
    EXPECT_EQ(curl_run.finish(), 0);
    EXPECT_EQ(curl_run.output(), "first|second|");
    EXPECT_TRUE(gate->released_before_second);
    // Waited for with a limit rather than read at once, because curl can exit before the server
    // side has let go of the source.
    EXPECT_TRUE(gate->destroyed.wait_for(2s));
}

TEST_P(ServerProtocols, FailingHandlerGets500AndServingGoesOn) {
    RunningServer server([](Request r) -> boost::asio::awaitable<Response> {
        if (r.path == "/throw") throw std::runtime_error("handler bug");
        Response ok;
        ok.body = "fine";
        co_return ok;
    });
    const auto failed = run_curl(curl("-w '%{http_code}' " + server.url("/throw")));
    EXPECT_EQ(failed.output, "500");
    // A second curl process means a new connection, so this shows that the server outlived the
    // exception, not that the failed connection can be reused.
    const auto next = run_curl(curl("-w ' %{http_code}' " + server.url("/ok")));
    EXPECT_EQ(next.output, "fine 200");
}

TEST_P(ServerProtocols, OversizedHeadGets431) {
    ServerLimits limits;
    limits.max_header_bytes = 4096;
    limits.max_header_count = 20;
    RunningServer server(echo_handler(), limits);
    std::string many;
    // 25 short headers exceed the count limit of 20 but come to far less than 4096 bytes, so only
    // the count can cause this 431.
    for (int i = 0; i < 25; ++i) many += " -H 'X-H" + std::to_string(i) + ": v'";
    struct Case {
        const char* what;
        std::string arguments;
        const char* status;
    };
    const Case cases[] = {
        {"big header", "-H 'X-Big: " + std::string(5000, 'a') + "'", "431"},
        {"many headers", many, "431"},
        {"within limits", "-H 'X-Big: " + std::string(3000, 'a') + "'", "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got =
            run_curl(curl("-o /dev/null -w '%{http_code}' " + c.arguments + " " + server.url("/echo")));
        EXPECT_EQ(got.output, c.status);
    }
    // The server goes on serving other connections.
    EXPECT_EQ(run_curl(curl("-o /dev/null -w '%{http_code}' " + server.url("/echo"))).output, "200");
}

// A handler's headers that belong to one connection or frame one hop's body are dropped: the
// transport writes its own framing, and a copied one would break it (HTTP/2 forbids them).
TEST_P(ServerProtocols, HopByHopHeadersOfAnAnswerAreNotSent) {
    RunningServer server([](Request) -> boost::asio::awaitable<Response> {
        Response response;
        response.body = "body";
        response.headers = {{"Connection", "upgrade"},
                            {"Keep-Alive", "timeout=1"},
                            {"Transfer-Encoding", "gzip"},
                            {"Upgrade", "h2c"},
                            {"TE", "trailers"},
                            {"Trailer", "X-Sum"},
                            {"Host", "elsewhere"},
                            {"Proxy-Authenticate", "Basic"},
                            {"Proxy-Connection", "close"},
                            {"Content-Length", "999"},
                            {"X-Kept", "yes"}};
        co_return response;
    });
    // -D - sends the response head to standard output and -o discards the body, leaving only
    // header lines to parse.
    const auto got = run_curl(curl("-D - -o /dev/null " + server.url("/")));
    ASSERT_EQ(got.exit_code, 0) << got.output;
    std::vector<std::string> names;
    std::string kept;
    std::string length;
    std::istringstream lines(got.output);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.starts_with("HTTP/")) continue;
        std::string name = line.substr(0, colon);
        // HTTP/2 sends names in lower case while HTTP/1.1 keeps their spelling, so both are folded
        // before comparing. The unsigned char parameter matters: tolower is undefined for negative
        // values.
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
        // Skips the colon and one space and drops the trailing carriage return that getline
        // leaves: in "X-Kept: yes\r" the colon is at 6 and the last kept character at 10, giving 3
        // characters from position 8.
        const std::string value = line.substr(colon + 2, line.find_last_not_of("\r") - colon - 1);
        if (name == "x-kept") kept = value;
        if (name == "content-length") length = value;
        names.push_back(std::move(name));
    }
    for (const char* dropped : {"connection", "keep-alive", "transfer-encoding", "upgrade", "te", "trailer",
                                "host", "proxy-authenticate", "proxy-connection"}) {
        EXPECT_EQ(std::ranges::count(names, dropped), 0) << dropped << " in\n" << got.output;
    }
    EXPECT_EQ(kept, "yes") << got.output;
    // The length of "body", not the 999 the handler claimed. Content-Length is missing from the
    // dropped names because the transport writes its own.
    EXPECT_EQ(length, "4") << got.output;
}

// The last argument turns each name into the test's suffix, such as Http1, so names must be unique
// and hold only letters, digits or underscores. Prior knowledge makes curl speak HTTP/2 from the
// first byte, without an Upgrade exchange.
INSTANTIATE_TEST_SUITE_P(Both, ServerProtocols,
                         ::testing::Values(Protocol{"Http1", "--http1.1"},
                                           Protocol{"Http2", "--http2-prior-knowledge"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gatrix::http::server_test
