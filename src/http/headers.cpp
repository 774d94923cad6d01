/*
 * Looks up a header by linear search, so among duplicates the first wins.
 */
#include "http/headers.hpp"

namespace gatrix::http {

const Header* find_header(const Headers& headers, std::string_view name) noexcept {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return &h;
    return nullptr;
}

}  // namespace gatrix::http
