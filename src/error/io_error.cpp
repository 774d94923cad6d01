#include "error/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace gatrix {

namespace {

// Kind names for the errno values the program meets; the rest are "Uncategorized".
std::string kind_of(int e) {
    switch (e) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EWOULDBLOCK: return "WouldBlock";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ENOSPC: return "StorageFull";
    case EMFILE:
    case ENFILE: return "Uncategorized";
    default: return "Uncategorized";
    }
}

}  // namespace

IoError IoError::os(int errno_value) {
    IoError e;
    e.os_code_ = errno_value;
    e.kind_ = kind_of(errno_value);
    e.message_ = std::strerror(errno_value);
    return e;
}

IoError IoError::from(std::error_code code) {
    if (code.category() == std::system_category() || code.category() == std::generic_category())
        return os(code.value());
    return custom("Other", code.message());
}

IoError IoError::custom(std::string kind, std::string message) {
    IoError e;
    e.kind_ = std::move(kind);
    e.message_ = std::move(message);
    return e;
}

std::string IoError::display() const {
    if (os_code_ != 0) return fmt::format("{} (os error {})", message_, os_code_);
    return message_;
}

std::string IoError::debug() const {
    if (os_code_ != 0)
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_code_, kind_, debug_quote(message_));
    return fmt::format("Custom {{ kind: {}, error: {} }}", kind_, debug_quote(message_));
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char ch : text) {
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(ch));
            else
                out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace gatrix
