#pragma once
// Server: the HTTP front end built from the configuration and run for the rest of the process.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "config/config.hpp"
#include "error/error.hpp"

namespace gatrix::server {

class Server {
public:
    // Parses the bind address ("Invalid bind address: ..."), builds the pipeline and the upstream
    // client. Takes the configuration over.
    static std::expected<Server, Error> create(config::Config config);

    // Logs "Starting GATRIX proxy server on {}", binds, and serves on `executor` until serving
    // fails; returns that failure (an Io error).
    boost::asio::awaitable<Error> run(boost::asio::any_io_executor executor);

    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    ~Server();

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace gatrix::server
