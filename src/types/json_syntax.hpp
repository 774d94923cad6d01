#pragma once
// Internal to the types module: a strict, allocation-light JSON syntax check (RFC 8259 over
// UTF-8) that finds the first fault with its byte offset and the path of the value it sits in.
// The typed decoder runs it only after a failure, to tell malformed text from a wrong shape.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gatrix::types::detail {

struct SyntaxFault {
    std::size_t offset = 0;  // byte offset of the fault in the text
    std::string path;        // "messages[0].content"; empty at the top level
    std::string message;     // without the position
};

// The value of a hexadecimal digit, or -1.
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether `text` is exactly one JSON value with optional white space around it.
std::optional<SyntaxFault> find_syntax_fault(std::string_view text);

// Undoes the escapes of a string's content (the text between its quotes, already known to be
// UTF-8 without control characters), writing the result to `out`. False on a malformed escape
// or an unpaired surrogate.
bool unescape_string(std::string_view raw, std::string& out);

// Whether `token` is exactly one JSON number.
bool is_json_number(std::string_view token);

struct LineColumn {
    std::size_t line = 1;
    std::size_t column = 1;
};

// 1-based line and column of a byte offset; columns count bytes.
LineColumn line_column(std::string_view text, std::size_t offset);

}  // namespace gatrix::types::detail
