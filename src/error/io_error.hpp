#pragma once
// An operating-system I/O failure, or an I/O failure of our own with a kind and a text.

#include <string>
#include <system_error>

namespace gatrix {

class IoError {
public:
    // From an errno value or a system error code: display "Address already in use (os error 98)",
    // debug Os { code: 98, kind: AddrInUse, message: "Address already in use" }.
    static IoError os(int errno_value);
    static IoError from(std::error_code code);
    // A failure of our own: display is `message`, debug Custom { kind: Other, error: "message" }.
    // `kind` is one of the kind names ("Other", "InvalidData", "TimedOut", ...).
    static IoError custom(std::string kind, std::string message);

    std::string display() const;
    std::string debug() const;
    int os_code() const { return os_code_; }  // 0 for a custom error
    const std::string& kind() const { return kind_; }

private:
    int os_code_ = 0;
    std::string kind_;
    std::string message_;
};

// Renders `text` in double quotes with inner quotes, backslashes and control characters escaped
// (the debug form of a text payload).
std::string debug_quote(std::string_view text);

}  // namespace gatrix
