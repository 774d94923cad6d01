#pragma once
// Helpers for the tests of the outgoing client: a client with a chosen time-out, and a table of
// raw replies, each fetched by one request.

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "testkit/fake_server.hpp"
#include "testkit/run.hpp"

namespace gatrix::http::client_test {

namespace asio = boost::asio;
// The kit's parts that the client tests use, so that a test needs one using-directive.
using testkit::FakeServer;
using testkit::ReceivedRequest;
using testkit::ServerConn;

inline Client make_client(std::chrono::milliseconds total_timeout = std::chrono::seconds(30)) {
    return Client::create(ClientOptions{total_timeout}).value();
}

// Posts once per reply to a fake server that answers the n-th request with `replies[n]`, all
// on one kept connection, and hands each response to `check` with its reply's index. A request
// that fails before a response fails the test.
inline void post_once_per_reply(
    const std::vector<std::string>& replies,
    const std::function<boost::asio::awaitable<void>(std::size_t, ClientResponse&)>& check) {
    boost::asio::io_context io;
    std::size_t next = 0;
    testkit::FakeServer server(
        io, testkit::answer_each([&](const testkit::ReceivedRequest&) { return replies[next]; }));
    auto client = make_client();
    for (; next < replies.size(); ++next) {
        SCOPED_TRACE(next);
        testkit::run(io, [&]() -> boost::asio::awaitable<void> {
            auto response = co_await client.post(server.url("/"), {}, "");
            if (!response) {
                ADD_FAILURE() << response.error().message;
                co_return;
            }
            co_await check(next, *response);
        });
    }
}

}  // namespace gatrix::http::client_test
