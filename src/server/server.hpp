#pragma once
// Server: the HTTP front end built from the configuration and run for the rest of the process.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"

namespace gatrix::server {

class Server {
public:
    // Parses the bind address ("Invalid bind address: ..."), builds the pipeline and the upstream
    // client. Takes the configuration over.
    static std::expected<Server, Error> create(config::Config config);

    // Logs "Starting GATRIX proxy server on {}", binds, and accepts on `executor` until serving
    // fails or SIGINT/SIGTERM arrives. Connections are served on `workers` in turn, or on
    // `executor` when there are none; each is run by one thread.
    //
    // On the signal it stops accepting, lets what is in flight finish for up to
    // `server.shutdown-grace-secs` (a second signal cuts that short), closes what remains, logs
    // how many requests were cut and returns std::nullopt. A failure of serving (an Io error) is
    // returned after the connections have been closed. Either way the upstream connections
    // pooled meanwhile are closed before it returns.
    boost::asio::awaitable<std::optional<Error>> run(boost::asio::any_io_executor executor,
                                                     std::vector<boost::asio::any_io_executor> workers = {});

    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    ~Server();

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace gatrix::server
