#include "pipeline/listing.hpp"

#include <array>

#include "text/ascii.hpp"

namespace gatrix::pipeline {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The characters of a path as tools print them (no white space, no quotes, no brackets).
bool is_path_char(char c) {
    return is_letter(c) || is_digit(c) || c == '.' || c == '/' || c == '_' || c == '-' || c == '~' ||
           c == '+' || c == '@' || c == '=' || c == ',' || static_cast<unsigned char>(c) >= 0x80;
}

// "dir/file", "./x", "a/b/" (a path through at least one folder, with a letter somewhere).
bool is_path(std::string_view s) {
    if (s.empty() || s.size() > 4096) return false;
    bool letter = false;
    for (char c : s) {
        if (!is_path_char(c)) return false;
        letter = letter || is_letter(c);
    }
    if (!letter) return false;
    // A bare name ("setup.py") is what `ls` prints of the one folder the reader asked to see; only
    // paths through folders make the long listings of `find` and recursive walks.
    const auto slash = s.find('/');
    return slash != std::string_view::npos && slash + 1 < s.size() && s.find("//") == std::string_view::npos;
}

// "-rw-r--r-- 1 user group 1234 Jan  1 12:00 name", also with a trailing ACL mark.
bool is_long_listing_row(std::string_view s) {
    if (s.size() < 11 || std::string_view("-dlcbps").find(s[0]) == std::string_view::npos) return false;
    for (std::size_t i = 1; i < 10; ++i)
        if (std::string_view("rwxsStT-").find(s[i]) == std::string_view::npos) return false;
    std::size_t at = 10;
    if (s[at] == '.' || s[at] == '+' || s[at] == '@') ++at;
    if (at >= s.size() || s[at] != ' ') return false;
    // Permissions, links, owner, group, size, three date fields, name: at least nine fields.
    std::size_t fields = 0;
    for (std::size_t i = 0; i < s.size();) {
        while (i < s.size() && s[i] == ' ') ++i;
        if (i == s.size()) break;
        ++fields;
        while (i < s.size() && s[i] != ' ') ++i;
    }
    return fields >= 9;
}

bool is_total_line(std::string_view s) {
    if (!s.starts_with("total ") || s.size() == 6) return false;
    for (char c : s.substr(6))
        if (!is_digit(c) && c != '.' && c != 'K' && c != 'M' && c != 'G') return false;
    return true;
}

// The branches `tree` draws before a name, in its Unicode and ASCII forms: any number of
// continuations, then the entry's own branch. Strips them; false when the line has no entry branch.
bool strip_tree_branches(std::string_view& s) {
    static constexpr std::array<std::string_view, 5> CONTINUATIONS = {"\u2502\u00a0\u00a0 ", "\u2502   ",
                                                                      "|   ", "    ", "\u00a0\u00a0\u00a0 "};
    static constexpr std::array<std::string_view, 4> ENTRIES = {"\u251c\u2500\u2500 ", "\u2514\u2500\u2500 ",
                                                                "|-- ", "`-- "};
    std::string_view rest = s;
    for (bool again = true; again;) {
        again = false;
        for (std::string_view continuation : CONTINUATIONS) {
            if (rest.starts_with(continuation)) {
                rest.remove_prefix(continuation.size());
                again = true;
            }
        }
    }
    for (std::string_view entry : ENTRIES) {
        if (rest.starts_with(entry)) {
            s = rest.substr(entry.size());
            return true;
        }
    }
    return false;
}

}  // namespace

bool is_listing_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view s = text::trim(line);
    if (s.empty()) return false;
    if (is_long_listing_row(s) || is_total_line(s)) return true;
    std::string_view name = line;
    if (strip_tree_branches(name)) return !text::trim(name).empty();
    return is_path(s);
}

}  // namespace gatrix::pipeline
