#pragma once
// The error of configuration loading: four variants with display texts and debug forms.

#include <string>
#include <variant>

#include "error/io_error.hpp"

namespace gatrix {

// The YAML reader's failure, its text carrying the position (line and column).
struct YamlError {
    std::string message;
};

class ConfigError {
public:
    enum class Kind { FileRead, Parse, NotFound, Validation };

    static ConfigError file_read(IoError error);
    static ConfigError parse(YamlError error);
    static ConfigError not_found(std::string message);
    static ConfigError validation(std::string message);

    Kind kind() const { return kind_; }
    // The message text of NotFound and Validation, the payload's display text otherwise.
    const std::string& message() const { return message_; }

    // "Failed to read configuration file: {}", "Failed to parse configuration: {}", the message
    // itself, "Invalid configuration: {}".
    std::string display() const;
    // FileRead(Os { .. }), Parse(..), NotFound("..."), Validation("...").
    std::string debug() const;
    // The underlying cause's display text for FileRead and Parse; empty for the text variants.
    std::string cause() const;

private:
    Kind kind_ = Kind::NotFound;
    std::string message_;
    std::variant<std::monostate, IoError, YamlError> payload_;
};

}  // namespace gatrix
