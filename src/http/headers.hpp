#pragma once
// Header lists shared by the client and the server side.

#include <string>
#include <string_view>
#include <vector>

namespace gatrix::http {

struct Header {
    std::string name;  // as received or as to be sent; compare with `iequals`
    std::string value;
};
using Headers = std::vector<Header>;

bool iequals(std::string_view a, std::string_view b) noexcept;
// The first header of that name (ASCII case-insensitive), or nullptr.
const Header* find_header(const Headers& headers, std::string_view name) noexcept;

}  // namespace gatrix::http
