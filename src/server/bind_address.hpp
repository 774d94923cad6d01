#pragma once
// The listen address of the `bind` key: an IP address and a port, never a host name.

#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace gatrix::server {

inline constexpr std::string_view INVALID_SOCKET_ADDRESS = "invalid socket address syntax";

// "127.0.0.1:8080" or "[::1]:8080": a dotted-quad IPv4 address (no leading zeros) or a
// bracketed IPv6 address, a colon and a decimal port 0-65535. Fails with the parser's reason.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_bind_address(std::string_view text);

// "127.0.0.1:8080", "[::1]:8080".
std::string display_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace gatrix::server
