#pragma once
// Error: the program-wide error value, its display texts, HTTP statuses, codes and JSON body.
//
// Plain value type: moved, never shared. Safe to use from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/config_error.hpp"
#include "error/io_error.hpp"

namespace gatrix {

// The HTTP client's failure: a readable text naming what failed (URL and cause).
struct HttpError {
    std::string message;
    bool timed_out = false;  // the total time-out (or the head bound) expired
};

// The JSON reader's or writer's failure, its text carrying the position where one applies.
struct JsonError {
    std::string message;
};

enum class ErrorKind {
    Config,
    Http,
    Json,
    Llm,
    Intent,
    Image,
    Io,
    Timeout,
    InvalidRequest,
    Upstream,
    Routing,
    ToolExecution,
};

class Error {
public:
    // Conversions from lower-level failures.
    static Error config(ConfigError e);
    static Error http(HttpError e);
    static Error json(JsonError e);
    static Error io(IoError e);
    // The text variants, built where the condition is detected.
    static Error text(ErrorKind kind, std::string message);  // kind must be a text variant
    static Error llm(std::string m) { return text(ErrorKind::Llm, std::move(m)); }
    static Error intent(std::string m) { return text(ErrorKind::Intent, std::move(m)); }
    static Error image(std::string m) { return text(ErrorKind::Image, std::move(m)); }
    static Error timeout(std::string m) { return text(ErrorKind::Timeout, std::move(m)); }
    static Error invalid_request(std::string m) { return text(ErrorKind::InvalidRequest, std::move(m)); }
    static Error upstream(std::string m) { return text(ErrorKind::Upstream, std::move(m)); }
    static Error routing(std::string m) { return text(ErrorKind::Routing, std::move(m)); }
    static Error tool_execution(std::string m) { return text(ErrorKind::ToolExecution, std::move(m)); }

    ErrorKind kind() const { return kind_; }
    // Variant name as in the debug form: "Config", "Http", ...
    std::string_view name() const;
    // Prefix and payload: "Timeout error: abc".
    std::string display() const;
    // Variant name and payload debug form: Config(Validation("...")), Timeout("abc").
    std::string debug() const;
    // The payload's display text for Config, Http, Json and Io; none for the text variants.
    std::optional<std::string> cause() const;

    const ConfigError* config_error() const { return std::get_if<ConfigError>(&payload_); }
    const HttpError* http_error() const { return std::get_if<HttpError>(&payload_); }
    const IoError* io_error() const { return std::get_if<IoError>(&payload_); }

    unsigned http_status() const;  // 500, 502, 400, 422 or 504 by variant
    std::string_view code() const;  // "CONFIG_ERROR", ...
    // {"error":{"code":CODE,"message":DISPLAY}} compact, keys ascending.
    std::string json_body() const;

private:
    ErrorKind kind_ = ErrorKind::Routing;
    std::variant<std::string, ConfigError, HttpError, JsonError, IoError> payload_;
};

}  // namespace gatrix
