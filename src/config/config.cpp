#include "config/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "log/log.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace gatrix::config {

namespace {

constexpr const char* DEFAULT_CONFIG_PATH = "config/default.yaml";
constexpr const char* USER_CONFIG_FILE = "config.yaml";
constexpr const char* APPLICATION_DIR = "gatrix";

// Follows symbolic links; a path whose metadata cannot be read does not exist.
bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
}

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0')
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; nothing without a home.
std::optional<std::filesystem::path> user_config_dir() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr) {
        std::filesystem::path dir(xdg);
        if (dir.is_absolute()) return dir / APPLICATION_DIR;
    }
    if (auto home = home_dir()) return *home / ".config" / APPLICATION_DIR;
    return std::nullopt;
}

std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::os(errno));
    std::string text;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return std::unexpected(IoError::os(error));
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!text::is_valid_utf8(text))
        return std::unexpected(IoError::custom("InvalidData", "stream did not contain valid UTF-8"));
    return text;
}

constexpr std::uint64_t MIN_REQUEST_BYTES = 1024;
constexpr std::uint64_t MAX_REQUEST_BYTES = 1024ull * 1024 * 1024;

// A passthrough header name: a header token, or a prefix of one followed by '*' ("*" alone for
// every name), never a hop-by-hop or framing header.
std::optional<std::string> check_passthrough_header(std::string_view list, std::string_view name) {
    std::string_view token = name;
    if (token.ends_with('*')) token.remove_suffix(1);
    // '*' is a token character, but anywhere else than at the end it would read as a pattern.
    const bool valid = name == "*" || (text::is_token(token) && token.find('*') == std::string_view::npos);
    if (!valid) return fmt::format("{} holds {}, which is not a header name", list, debug_quote(name));
    if (is_hop_by_hop_header(token))
        return fmt::format("{} holds {}, a hop-by-hop or framing header, which is never copied", list,
                           debug_quote(name));
    return std::nullopt;
}

// A base URL that a path is appended to: http or https, a host, no query, no fragment, no space
// or control character. The HTTP client would refuse anything else on every request; start-up
// says so once.
bool is_base_url(std::string_view url) {
    std::string_view rest;
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (url.size() >= scheme.size() && text::iequals(url.substr(0, scheme.size()), scheme))
            rest = url.substr(scheme.size());
    }
    const std::size_t host_end = rest.find('/');
    if (rest.substr(0, host_end).empty()) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F || c == '?' || c == '#') return false;
    return true;
}

}  // namespace

std::expected<Config, ConfigError> Config::load(const std::filesystem::path& path,
                                                std::filesystem::path* loaded_from) {
    std::filesystem::path chosen;
    if (path_exists(path)) {
        chosen = path;
    } else if (path_exists(DEFAULT_CONFIG_PATH)) {
        chosen = DEFAULT_CONFIG_PATH;
        GATRIX_INFO("gatrix::config", "Using default configuration from: {}", debug_quote(chosen.native()));
    } else if (auto dir = user_config_dir(); dir && path_exists(*dir / USER_CONFIG_FILE)) {
        chosen = *dir / USER_CONFIG_FILE;
        GATRIX_INFO("gatrix::config", "Using user configuration from: {}", debug_quote(chosen.native()));
    } else {
        return std::unexpected(ConfigError::not_found(
            fmt::format("Configuration file not found: {}. Create one from config/default.yaml",
                        debug_quote(path.native()))));
    }
    auto config = load_from_file(chosen);
    if (config && loaded_from != nullptr) *loaded_from = chosen;
    return config;
}

std::expected<Config, ConfigError> Config::load_from_file(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(ConfigError::file_read(std::move(text.error())));
    auto config = parse_yaml(*text);
    if (!config) return config;
    if (auto valid = validate(*config); !valid) return std::unexpected(std::move(valid.error()));
    return config;
}

std::expected<void, ConfigError> Config::validate(const Config& config) {
    if (config.server.bind.empty())
        return std::unexpected(ConfigError::validation("server.bind must not be empty"));
    if (config.llm.endpoint.empty())
        return std::unexpected(ConfigError::validation("llm.endpoint must not be empty"));
    if (config.llm.max_concurrent == 0)
        return std::unexpected(ConfigError::validation("llm.max_concurrent must be greater than 0"));
    // Written so that NaN, which compares false both ways, is refused too.
    const float threshold = config.routing.confidence_threshold;
    if (!(threshold >= 0.0f && threshold <= 1.0f))
        return std::unexpected(
            ConfigError::validation("routing.confidence_threshold must be between 0.0 and 1.0"));
    if (config.image_pipeline.max_dimension == 0)
        return std::unexpected(
            ConfigError::validation("image_pipeline.max_dimension must be greater than 0"));
    if (config.image_pipeline.jpeg_quality < 1 || config.image_pipeline.jpeg_quality > 100)
        return std::unexpected(
            ConfigError::validation("image_pipeline.jpeg_quality must be between 1 and 100"));
    if (config.server.max_request_bytes < MIN_REQUEST_BYTES ||
        config.server.max_request_bytes > MAX_REQUEST_BYTES)
        return std::unexpected(ConfigError::validation(
            "server.max_request_bytes must be between 1024 (1 KiB) and 1073741824 (1 GiB)"));
    if (!is_base_url(config.server.anthropic_upstream_url))
        return std::unexpected(ConfigError::validation(
            "server.anthropic_upstream_url must be an absolute http or https URL without query or fragment"));
    if (config.routing.local_answers != "fixed" && config.routing.local_answers != "llm")
        return std::unexpected(ConfigError::validation("routing.local_answers must be \"fixed\" or \"llm\""));
    if (config.passthrough.models != "local" && config.passthrough.models != "upstream")
        return std::unexpected(
            ConfigError::validation("passthrough.models must be \"local\" or \"upstream\""));
    if (config.text_compression.max_text_lines < 2)
        return std::unexpected(ConfigError::validation("text_compression.max_text_lines must be at least 2"));
    for (const auto* list : {&config.passthrough.request_headers, &config.passthrough.response_headers}) {
        const std::string_view key = list == &config.passthrough.response_headers
                                         ? "passthrough.response-headers"
                                         : "passthrough.request-headers";
        for (const std::string& name : *list) {
            if (auto fault = check_passthrough_header(key, name))
                return std::unexpected(ConfigError::validation(std::move(*fault)));
        }
    }
    return {};
}

}  // namespace gatrix::config
