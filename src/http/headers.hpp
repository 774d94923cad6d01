#pragma once
// Header lists shared by the client and the server side.

#include <string>
#include <string_view>
#include <vector>

#include "text/ascii.hpp"

namespace gatrix::http {

struct Header {
    std::string name;  // as received or as to be sent; compare with `iequals`
    std::string value;
};
using Headers = std::vector<Header>;

using text::iequals;
// The first header of that name (ASCII case-insensitive), or nullptr.
const Header* find_header(const Headers& headers, std::string_view name) noexcept;

// Whether a header belongs to one connection only (connection, keep-alive, proxy-*, te, trailer,
// transfer-encoding, upgrade, host) or frames one hop's body (content-length): the transport
// writes its own in every answer, and none is copied between client and upstream. ASCII
// case-insensitive. Inline, so that the configuration checks its header lists against the same
// names without linking the transport.
inline bool is_hop_by_hop_header(std::string_view name) noexcept {
    static constexpr std::string_view NAMES[] = {"connection",        "keep-alive", "te",   "trailer",
                                                 "transfer-encoding", "upgrade",    "host", "content-length"};
    for (std::string_view n : NAMES)
        if (iequals(name, n)) return true;
    return name.size() >= 6 && iequals(name.substr(0, 6), "proxy-");
}

}  // namespace gatrix::http
