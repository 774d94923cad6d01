#include "error/error.hpp"

#include <cassert>

#include "text/json_escape.hpp"

namespace gatrix {

namespace {

struct KindInfo {
    std::string_view name;
    std::string_view prefix;
    unsigned status;
    std::string_view code;
};

constexpr KindInfo KINDS[] = {
    {"Config", "Configuration error: ", 500, "CONFIG_ERROR"},
    {"Http", "HTTP request error: ", 502, "HTTP_ERROR"},
    {"Json", "JSON error: ", 400, "JSON_ERROR"},
    {"Llm", "LLM inference error: ", 502, "LLM_ERROR"},
    {"Intent", "Intent classification error: ", 500, "INTENT_ERROR"},
    {"Image", "Image processing error: ", 422, "IMAGE_ERROR"},
    {"Io", "IO error: ", 500, "IO_ERROR"},
    {"Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"},
    {"InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"},
    {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
    {"Routing", "Routing error: ", 500, "ROUTING_ERROR"},
    {"ToolExecution", "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR"},
};

const KindInfo& info(ErrorKind k) { return KINDS[static_cast<size_t>(k)]; }

}  // namespace

Error Error::config(ConfigError e) {
    Error r;
    r.kind_ = ErrorKind::Config;
    r.payload_ = std::move(e);
    return r;
}

Error Error::http(HttpError e) {
    Error r;
    r.kind_ = ErrorKind::Http;
    r.payload_ = std::move(e);
    return r;
}

Error Error::json(JsonError e) {
    Error r;
    r.kind_ = ErrorKind::Json;
    r.payload_ = std::move(e);
    return r;
}

Error Error::io(IoError e) {
    Error r;
    r.kind_ = ErrorKind::Io;
    r.payload_ = std::move(e);
    return r;
}

Error Error::text(ErrorKind kind, std::string message) {
    assert(kind != ErrorKind::Config && kind != ErrorKind::Http && kind != ErrorKind::Json &&
           kind != ErrorKind::Io);
    Error r;
    r.kind_ = kind;
    r.payload_ = std::move(message);
    return r;
}

std::string_view Error::name() const { return info(kind_).name; }

std::optional<std::string> Error::cause() const {
    if (const auto* c = std::get_if<ConfigError>(&payload_)) return c->display();
    if (const auto* h = std::get_if<HttpError>(&payload_)) return h->message;
    if (const auto* j = std::get_if<JsonError>(&payload_)) return j->message;
    if (const auto* i = std::get_if<IoError>(&payload_)) return i->display();
    return std::nullopt;
}

std::string Error::display() const {
    std::string out(info(kind_).prefix);
    if (const auto* t = std::get_if<std::string>(&payload_))
        out += *t;
    else
        out += *cause();
    return out;
}

std::string Error::debug() const {
    std::string out(info(kind_).name);
    out.push_back('(');
    std::visit(
        [&out](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, std::string>)
                out += debug_quote(p);
            else if constexpr (std::is_same_v<T, ConfigError> || std::is_same_v<T, IoError>)
                out += p.debug();
            else if constexpr (std::is_same_v<T, HttpError>)
                out += "Error { message: " + debug_quote(p.message) + " }";
            else
                out += "Error(" + debug_quote(p.message) + ")";
        },
        payload_);
    out.push_back(')');
    return out;
}

unsigned Error::http_status() const { return info(kind_).status; }

std::string_view Error::code() const { return info(kind_).code; }

std::string Error::json_body() const {
    std::string out = R"({"error":{"code":)";
    text::append_json_string(out, code());
    out += R"(,"message":)";
    text::append_json_string(out, display());
    out += "}}";
    return out;
}

}  // namespace gatrix
