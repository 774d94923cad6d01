#pragma once
// Config: the whole configuration, read once at start-up and then only read. Each section's
// default constructor gives its "section absent" defaults. Plain values; copies are deep.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/config_error.hpp"
#include "http/headers.hpp"

namespace gatrix::config {

inline constexpr const char* DEFAULT_UPSTREAM_URL = "https://api.openai.com/v1";
inline constexpr const char* DEFAULT_ANTHROPIC_UPSTREAM_URL = "https://api.anthropic.com/v1";

struct ServerConfig {
    std::string bind = "127.0.0.1:8080";
    std::string upstream_url = DEFAULT_UPSTREAM_URL;
    // Base URL of the Messages API: /v1/messages goes to <this>/messages, /v1/messages/... below it.
    std::string anthropic_upstream_url = DEFAULT_ANTHROPIC_UPSTREAM_URL;
    std::uint64_t upstream_timeout_secs = 120;
    // On SIGINT/SIGTERM, how long requests in flight may still run before they are cut.
    std::uint64_t shutdown_grace_secs = 10;
    bool sanitize_tools = false;
    // Body limit of the chat-completions route; 1 KiB to 1 GiB.
    std::uint64_t max_request_bytes = 2 * 1024 * 1024;
    // Streaming chat completions run the pipeline too (classified, answered locally or shortened).
    bool preprocess_streams = false;

    bool operator==(const ServerConfig&) const = default;
};

struct LlmConfig {
    std::string endpoint = "http://127.0.0.1:8081/v1/chat/completions";
    std::string model = "qwen2-vl-7b-instruct-q4_k_m";
    std::uint64_t max_context = 8192;
    float temperature = 0.1f;
    float top_p = 0.9f;
    std::uint32_t top_k = 40;
    float repeat_penalty = 1.1f;
    std::uint64_t timeout_secs = 30;
    std::uint64_t max_concurrent = 16;  // classification calls at once; more wait or fall back

    bool operator==(const LlmConfig&) const = default;
};

struct RoutingConfig {
    std::vector<std::string> local_only_intents{"SHELL", "META"};
    std::vector<std::string> remote_only_intents{"ARCHITECTURE", "EXPLORATION"};
    float confidence_threshold = 0.8f;
    bool uncertain_fallback_to_remote = true;
    // "fixed": requests routed local_only get the fixed local answer; "llm": the local model answers.
    std::string local_answers = "fixed";
    // A last user message longer than this (bytes of its text) is a task, never answered
    // locally; 0: nothing is answered locally.
    std::uint64_t local_max_user_bytes = 1024;

    bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
    std::uint64_t max_files_in_listing = 20;
    std::uint64_t max_lines_per_file = 50;
    std::uint64_t max_diff_hunks = 10;
    bool include_file_sizes = true;
    bool include_timestamps = false;
    // A text with more lines than this keeps its first and last lines, this many in all (>= 2).
    std::uint64_t max_text_lines = 1000;
    // Whether the texts of tool and function results are shortened like user texts.
    bool tool_results = false;

    bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
    bool enabled = true;
    std::uint32_t max_dimension = 1024;
    std::uint8_t jpeg_quality = 75;
    bool strip_metadata = true;
    std::string ocr_engine = "tesseract";
    float ocr_fallback_threshold = 0.3f;
    std::uint32_t vision_caption_max_tokens = 128;
    bool drop_decorative = true;
    std::vector<std::string> allowed_extensions{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
    std::vector<std::string> ignored_directories{"assets", "icons", "images", "img", "static", "public"};

    bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
    bool enabled = true;
    std::vector<std::string> allowed_commands{"ls",   "find", "grep",   "wc",    "cat", "head",
                                              "tail", "git",  "dotnet", "cargo", "npm"};
    std::uint64_t command_timeout_sec = 30;
    std::uint64_t max_output_bytes = 65536;
    std::vector<std::string> require_confirmation_for{"rm"};

    bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {
    bool enabled = true;
    std::uint64_t ttl_minutes = 60;
    float similarity_threshold = 0.92f;
    bool image_hash_cache = true;
    std::string cache_dir = ".cache/gatrix";

    bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
    std::string level = "info";
    std::string format = "pretty";
    std::optional<std::string> file;
    bool include_request_id = true;

    bool operator==(const LoggingConfig&) const = default;
};

// What travels between the client and the upstream besides the chat completion itself.
struct PassthroughConfig {
    // Client headers sent upstream besides authorization, by name (any letter case); a name
    // ending in '*' is a prefix, and "*" takes every end-to-end header the client sent.
    std::vector<std::string> request_headers;
    // Upstream response headers returned to the client; a name ending in '*' is a prefix.
    std::vector<std::string> response_headers;
    // Relay other /v1/ paths to the upstream instead of answering 404.
    bool other_paths = false;
    // "local": /v1/models lists the local model; "upstream": /v1/models and /v1/models/{id} are
    // relayed, whatever `other_paths` says, so a client sees the models the upstream serves.
    std::string models = "local";

    bool operator==(const PassthroughConfig&) const = default;
};

// The passthrough lists name headers that may be copied; hop-by-hop ones never are (see there).
using http::is_hop_by_hop_header;

struct Config {
    ServerConfig server;
    LlmConfig llm;
    RoutingConfig routing;
    TextCompressionConfig text_compression;
    ImagePipelineConfig image_pipeline;
    ToolExecutionConfig tool_execution;
    CacheConfig cache;
    LoggingConfig logging;
    PassthroughConfig passthrough;

    // Search order: `path` if it exists, then "config/default.yaml", then the per-user
    // $XDG_CONFIG_HOME/gatrix/config.yaml (or ~/.config/gatrix/config.yaml); NotFound otherwise.
    // On success `loaded_from` (when given) receives the path of the file actually read.
    static std::expected<Config, ConfigError> load(const std::filesystem::path& path,
                                                   std::filesystem::path* loaded_from = nullptr);
    // Reads, parses and validates exactly that file (FileRead, Parse or Validation).
    static std::expected<Config, ConfigError> load_from_file(const std::filesystem::path& path);
    // Parses YAML text into a record (unknown keys skipped, duplicates and wrong kinds refused)
    // without validation.
    static std::expected<Config, ConfigError> parse_yaml(std::string_view text);
    // The five value rules in order; the first failure is returned.
    static std::expected<void, ConfigError> validate(const Config& config);

    bool operator==(const Config&) const = default;
};

}  // namespace gatrix::config
