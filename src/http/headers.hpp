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

}  // namespace gatrix::http
