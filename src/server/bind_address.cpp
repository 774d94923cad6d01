#include "server/bind_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

namespace gatrix::server {
namespace {

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::unexpected(std::string(INVALID_SOCKET_ADDRESS));
    std::uint32_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(std::string(INVALID_SOCKET_ADDRESS));
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return std::unexpected(std::string(INVALID_SOCKET_ADDRESS));
    return static_cast<std::uint16_t>(port);
}

}  // namespace

std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_bind_address(std::string_view text) {
    namespace ip = boost::asio::ip;
    const auto invalid = [] { return std::unexpected(std::string(INVALID_SOCKET_ADDRESS)); };

    std::string host;
    std::string_view port_text;
    bool v6 = false;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return invalid();
        host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
        v6 = true;
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return invalid();
        host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
    }
    if (host.find('\0') != std::string::npos) return invalid();
    auto port = parse_port(port_text);
    if (!port) return std::unexpected(std::move(port.error()));

    // inet_pton accepts exactly the numeric forms (no host names, no scope ids, no shortened
    // IPv4 forms such as "127.1").
    if (v6) {
        std::array<unsigned char, 16> bytes{};
        if (inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return invalid();
        return ip::tcp::endpoint(ip::address_v6(bytes), *port);
    }
    std::array<unsigned char, 4> bytes{};
    if (inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return invalid();
    return ip::tcp::endpoint(ip::address_v4(bytes), *port);
}

std::string display_address(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    std::string text;
    if (address.is_v6()) {
        text += '[';
        text += address.to_string();
        text += ']';
    } else {
        text += address.to_string();
    }
    text += ':';
    text += std::to_string(endpoint.port());
    return text;
}

}  // namespace gatrix::server
