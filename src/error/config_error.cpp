/*
 * Builds configuration errors and renders them as text. Each factory sets a kind and a message,
 * and the ones for file and parse failures also keep the original error as payload. The text
 * functions then choose their form by kind: display() adds a prefix for people, debug() names the
 * kind, and cause() is empty unless an underlying error exists.
 */
#include "error/config_error.hpp"

#include <fmt/format.h>

namespace gatrix {

ConfigError ConfigError::file_read(IoError error) {
    ConfigError e;
    e.kind_ = Kind::FileRead;
    // Taken before the move below empties `error`.
    e.message_ = error.display();
    e.payload_ = std::move(error);
    return e;
}

ConfigError ConfigError::parse(YamlError error) {
    ConfigError e;
    e.kind_ = Kind::Parse;
    e.message_ = error.message;
    e.payload_ = std::move(error);
    return e;
}

ConfigError ConfigError::not_found(std::string message) {
    ConfigError e;
    e.kind_ = Kind::NotFound;
    e.message_ = std::move(message);
    return e;
}

ConfigError ConfigError::validation(std::string message) {
    ConfigError e;
    e.kind_ = Kind::Validation;
    e.message_ = std::move(message);
    return e;
}

std::string ConfigError::display() const {
    switch (kind_) {
    case Kind::FileRead: return "Failed to read configuration file: " + message_;
    case Kind::Parse: return "Failed to parse configuration: " + message_;
    case Kind::NotFound: return message_;
    case Kind::Validation: return "Invalid configuration: " + message_;
    }
    return message_;
}

std::string ConfigError::debug() const {
    switch (kind_) {
    // std::get throws on another alternative; file_read() stores the IoError this kind relies on.
    case Kind::FileRead: return "FileRead(" + std::get<IoError>(payload_).debug() + ")";
    case Kind::Parse: return "Parse(" + debug_quote(message_) + ")";
    case Kind::NotFound: return "NotFound(" + debug_quote(message_) + ")";
    case Kind::Validation: return "Validation(" + debug_quote(message_) + ")";
    }
    return {};
}

std::string ConfigError::cause() const {
    if (kind_ == Kind::FileRead || kind_ == Kind::Parse) return message_;
    return {};
}

}  // namespace gatrix
