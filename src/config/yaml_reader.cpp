// Strict reading of the YAML document into Config: the node's kind and tag decide, never
// yaml-cpp's lenient conversions (which read null as "null", "yes" as true and "7" as 7).

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <sstream>

#include <fmt/format.h>

#include "config/config.hpp"

namespace gatrix::config {

namespace {

using Result = std::expected<void, YamlError>;
using Reader = std::function<Result(const YAML::Node&, const std::string& path)>;

struct Field {
    std::string_view key;
    Reader read;
};

constexpr std::string_view TAG_PLAIN = "?";
constexpr std::string_view TAG_QUOTED = "!";
constexpr std::string_view TAG_STR = "tag:yaml.org,2002:str";
constexpr std::string_view TAG_INT = "tag:yaml.org,2002:int";
constexpr std::string_view TAG_FLOAT = "tag:yaml.org,2002:float";
constexpr std::string_view TAG_BOOL = "tag:yaml.org,2002:bool";

std::string position(const YAML::Mark& mark) {
    if (mark.is_null()) return {};
    return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

YamlError fail(const std::string& path, std::string_view what, const YAML::Node& node) {
    const std::string prefix = path.empty() ? std::string() : path + ": ";
    return YamlError{fmt::format("{}{}{}", prefix, what, position(node.Mark()))};
}

bool is_plain(const YAML::Node& node) {
    return node.Tag() == TAG_PLAIN;
}

std::optional<bool> plain_bool(std::string_view s) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return std::nullopt;
}

// YAML 1.2 core-schema integers: decimal with optional sign, 0o octal, 0x hexadecimal.
// Nullopt when the text is not an integer; a magnitude of nullopt when it overflows 64 bits.
struct Integer {
    bool negative = false;
    std::optional<std::uint64_t> magnitude;
};

std::optional<Integer> parse_integer(std::string_view s) {
    Integer out;
    int base = 10;
    if (s.starts_with("0x")) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.starts_with("0o")) {
        base = 8;
        s.remove_prefix(2);
    } else if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        out.negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    // On overflow from_chars still consumes every digit, so trailing text means "not a number".
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return out;
    if (ec != std::errc()) return std::nullopt;
    out.magnitude = value;
    return out;
}

bool looks_like_float(std::string_view s) {
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
    size_t i = 0, digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        const size_t exp_start = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        if (i == exp_start) return false;
    }
    return i == s.size();
}

bool is_nan_text(std::string_view s) {
    return s == ".nan" || s == ".NaN" || s == ".NAN";
}

// How a value that does not fit shows in a message.
std::string describe(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Null: return "null";
        case YAML::NodeType::Sequence: return "sequence";
        case YAML::NodeType::Map: return "map";
        case YAML::NodeType::Scalar: break;
        default: return "nothing";
    }
    const std::string& s = node.Scalar();
    if (is_plain(node)) {
        if (plain_bool(s)) return fmt::format("boolean `{}`", s);
        if (parse_integer(s)) return fmt::format("integer `{}`", s);
        if (looks_like_float(s) || is_nan_text(s)) return fmt::format("floating point `{}`", s);
    }
    return fmt::format("string \"{}\"", s);
}

YamlError wrong_type(const std::string& path, const YAML::Node& node, std::string_view expected) {
    return fail(path, fmt::format("invalid type: {}, expected {}", describe(node), expected), node);
}

std::expected<std::string, YamlError> read_string(const YAML::Node& node, const std::string& path) {
    const std::string& tag = node.Tag();
    if (!node.IsScalar() || (tag != TAG_PLAIN && tag != TAG_QUOTED && tag != TAG_STR))
        return std::unexpected(wrong_type(path, node, "a string"));
    return node.Scalar();
}

Reader string_into(std::string& out) {
    return [&out](const YAML::Node& node, const std::string& path) -> Result {
        auto value = read_string(node, path);
        if (!value) return std::unexpected(value.error());
        out = std::move(*value);
        return {};
    };
}

// `file: null` (or `file: ~`, or nothing after the colon) means no file.
Reader optional_string_into(std::optional<std::string>& out) {
    return [&out](const YAML::Node& node, const std::string& path) -> Result {
        if (node.IsNull()) {
            out.reset();
            return {};
        }
        auto value = read_string(node, path);
        if (!value) return std::unexpected(value.error());
        out = std::move(*value);
        return {};
    };
}

Reader string_list_into(std::vector<std::string>& out) {
    return [&out](const YAML::Node& node, const std::string& path) -> Result {
        if (!node.IsSequence()) return std::unexpected(wrong_type(path, node, "a sequence of strings"));
        std::vector<std::string> items;
        items.reserve(node.size());
        for (std::size_t i = 0; i < node.size(); ++i) {
            auto value = read_string(node[i], fmt::format("{}[{}]", path, i));
            if (!value) return std::unexpected(value.error());
            items.push_back(std::move(*value));
        }
        out = std::move(items);
        return {};
    };
}

Reader bool_into(bool& out) {
    return [&out](const YAML::Node& node, const std::string& path) -> Result {
        const std::string& tag = node.Tag();
        std::optional<bool> value;
        if (node.IsScalar() && (tag == TAG_PLAIN || tag == TAG_BOOL)) value = plain_bool(node.Scalar());
        if (!value) return std::unexpected(wrong_type(path, node, "a boolean (true or false)"));
        out = *value;
        return {};
    };
}

template <typename Unsigned>
Reader unsigned_into(Unsigned& out) {
    return [&out](const YAML::Node& node, const std::string& path) -> Result {
        constexpr std::uint64_t MAX = std::numeric_limits<Unsigned>::max();
        const std::string expected = fmt::format("an integer from 0 to {}", MAX);
        const std::string& tag = node.Tag();
        std::optional<Integer> value;
        if (node.IsScalar() && (tag == TAG_PLAIN || tag == TAG_INT)) value = parse_integer(node.Scalar());
        if (!value) return std::unexpected(wrong_type(path, node, expected));
        const bool zero = value->magnitude == std::uint64_t{0};
        if (!value->magnitude || *value->magnitude > MAX || (value->negative && !zero))
            return std::unexpected(
                fail(path, fmt::format("invalid value: {}, expected {}", node.Scalar(), expected), node));
        out = static_cast<Unsigned>(*value->magnitude);
        return {};
    };
}

Reader float_into(float& out) {
    return [&out](const YAML::Node& node, const std::string& path) -> Result {
        const std::string& tag = node.Tag();
        const bool number_tag = tag == TAG_PLAIN || tag == TAG_FLOAT || tag == TAG_INT;
        if (!node.IsScalar() || !number_tag) return std::unexpected(wrong_type(path, node, "a number"));
        std::string_view s = node.Scalar();
        if (is_nan_text(s)) {
            out = std::numeric_limits<float>::quiet_NaN();
            return {};
        }
        if (!looks_like_float(s)) return std::unexpected(wrong_type(path, node, "a number"));
        const bool negative = s.front() == '-';
        if (s.front() == '-' || s.front() == '+') s.remove_prefix(1);
        double value = 0;
        if (s.starts_with(".") && (s == ".inf" || s == ".Inf" || s == ".INF")) {
            value = std::numeric_limits<double>::infinity();
        } else {
            const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
            if (ec == std::errc::result_out_of_range)
                value = std::numeric_limits<double>::infinity();
            else if (ec != std::errc() || end != s.data() + s.size())
                return std::unexpected(wrong_type(path, node, "a number"));
        }
        out = static_cast<float>(negative ? -value : value);
        return {};
    };
}

// Reads a mapping key by key: known keys through their field, unknown keys skipped whatever
// their value, a repeated key refused.
Result read_mapping(const YAML::Node& node, const std::string& path, std::span<const Field> fields) {
    if (!node.IsMap()) return std::unexpected(wrong_type(path, node, "a mapping"));
    std::set<std::string> seen;
    for (auto it = node.begin(); it != node.end(); ++it) {
        // The iterator hands out a temporary pair: keep copies (nodes are handles) of both sides.
        const YAML::Node key = it->first;
        const YAML::Node value = it->second;
        if (!key.IsScalar())
            return std::unexpected(fail(path, fmt::format("invalid key: {}", describe(key)), key));
        const std::string name = key.Scalar();
        if (!seen.insert(name).second)
            return std::unexpected(fail(path, fmt::format("duplicate entry with key \"{}\"", name), key));
        for (const Field& field : fields) {
            if (field.key != name) continue;
            const std::string field_path = path.empty() ? name : path + "." + name;
            if (auto r = field.read(value, field_path); !r) return r;
            break;
        }
    }
    return {};
}

template <typename Section>
Reader section_into(Section& out, Result (*read)(const YAML::Node&, const std::string&, Section&)) {
    return [&out, read](const YAML::Node& node, const std::string& path) { return read(node, path, out); };
}

Result read_server(const YAML::Node& node, const std::string& path, ServerConfig& s) {
    const Field fields[] = {
        {"bind", string_into(s.bind)},
        {"upstream-url", string_into(s.upstream_url)},
        {"anthropic-upstream-url", string_into(s.anthropic_upstream_url)},
        {"upstream-timeout-secs", unsigned_into(s.upstream_timeout_secs)},
        {"shutdown-grace-secs", unsigned_into(s.shutdown_grace_secs)},
        {"sanitize-tools", bool_into(s.sanitize_tools)},
        {"max-request-bytes", unsigned_into(s.max_request_bytes)},
        {"preprocess-streams", bool_into(s.preprocess_streams)},
    };
    return read_mapping(node, path, fields);
}

Result read_llm(const YAML::Node& node, const std::string& path, LlmConfig& s) {
    const Field fields[] = {
        {"endpoint", string_into(s.endpoint)},
        {"model", string_into(s.model)},
        {"max-context", unsigned_into(s.max_context)},
        {"temperature", float_into(s.temperature)},
        {"top-p", float_into(s.top_p)},
        {"top-k", unsigned_into(s.top_k)},
        {"repeat-penalty", float_into(s.repeat_penalty)},
        {"timeout-secs", unsigned_into(s.timeout_secs)},
        {"max-concurrent", unsigned_into(s.max_concurrent)},
    };
    return read_mapping(node, path, fields);
}

// A routing section that leaves out an intent list means "no intents", not the default list.
Result read_routing(const YAML::Node& node, const std::string& path, RoutingConfig& s) {
    s.local_only_intents.clear();
    s.remote_only_intents.clear();
    const Field fields[] = {
        {"local-only-intents", string_list_into(s.local_only_intents)},
        {"remote-only-intents", string_list_into(s.remote_only_intents)},
        {"confidence-threshold", float_into(s.confidence_threshold)},
        {"uncertain-fallback-to-remote", bool_into(s.uncertain_fallback_to_remote)},
        {"local-answers", string_into(s.local_answers)},
        {"local-max-user-bytes", unsigned_into(s.local_max_user_bytes)},
    };
    return read_mapping(node, path, fields);
}

Result read_text_compression(const YAML::Node& node, const std::string& path, TextCompressionConfig& s) {
    const Field fields[] = {
        {"max-files-in-listing", unsigned_into(s.max_files_in_listing)},
        {"max-lines-per-file", unsigned_into(s.max_lines_per_file)},
        {"max-diff-hunks", unsigned_into(s.max_diff_hunks)},
        {"include-file-sizes", bool_into(s.include_file_sizes)},
        {"include-timestamps", bool_into(s.include_timestamps)},
        {"max-text-lines", unsigned_into(s.max_text_lines)},
        {"tool-results", bool_into(s.tool_results)},
    };
    return read_mapping(node, path, fields);
}

Result read_image_pipeline(const YAML::Node& node, const std::string& path, ImagePipelineConfig& s) {
    const Field fields[] = {
        {"enabled", bool_into(s.enabled)},
        {"max-dimension", unsigned_into(s.max_dimension)},
        {"jpeg-quality", unsigned_into(s.jpeg_quality)},
        {"strip-metadata", bool_into(s.strip_metadata)},
        {"ocr-engine", string_into(s.ocr_engine)},
        {"ocr-fallback-threshold", float_into(s.ocr_fallback_threshold)},
        {"vision-caption-max-tokens", unsigned_into(s.vision_caption_max_tokens)},
        {"drop-decorative", bool_into(s.drop_decorative)},
        {"allowed-extensions", string_list_into(s.allowed_extensions)},
        {"ignored-directories", string_list_into(s.ignored_directories)},
    };
    return read_mapping(node, path, fields);
}

// Likewise, a tool-execution section without require-confirmation-for confirms nothing.
Result read_tool_execution(const YAML::Node& node, const std::string& path, ToolExecutionConfig& s) {
    s.require_confirmation_for.clear();
    const Field fields[] = {
        {"enabled", bool_into(s.enabled)},
        {"allowed-commands", string_list_into(s.allowed_commands)},
        {"command-timeout-sec", unsigned_into(s.command_timeout_sec)},
        {"max-output-bytes", unsigned_into(s.max_output_bytes)},
        {"require-confirmation-for", string_list_into(s.require_confirmation_for)},
    };
    return read_mapping(node, path, fields);
}

Result read_cache(const YAML::Node& node, const std::string& path, CacheConfig& s) {
    const Field fields[] = {
        {"enabled", bool_into(s.enabled)},
        {"ttl-minutes", unsigned_into(s.ttl_minutes)},
        {"similarity-threshold", float_into(s.similarity_threshold)},
        {"image-hash-cache", bool_into(s.image_hash_cache)},
        {"cache-dir", string_into(s.cache_dir)},
    };
    return read_mapping(node, path, fields);
}

Result read_logging(const YAML::Node& node, const std::string& path, LoggingConfig& s) {
    const Field fields[] = {
        {"level", string_into(s.level)},
        {"format", string_into(s.format)},
        {"file", optional_string_into(s.file)},
        {"include-request-id", bool_into(s.include_request_id)},
    };
    return read_mapping(node, path, fields);
}

Result read_passthrough(const YAML::Node& node, const std::string& path, PassthroughConfig& s) {
    const Field fields[] = {
        {"request-headers", string_list_into(s.request_headers)},
        {"response-headers", string_list_into(s.response_headers)},
        {"other-paths", bool_into(s.other_paths)},
        {"models", string_into(s.models)},
    };
    return read_mapping(node, path, fields);
}

// Counts the documents of a stream without building them. The reader's own multi-document
// load never ends on some malformed texts (a lone ","): it keeps reporting an empty document at
// the same place. A document that starts where the previous one started is that case.
class DocumentCounter final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark& mark) override {
        stalled_ = count_ > 0 && mark.pos == last_start_.pos;
        last_start_ = mark;
        ++count_;
        root_seen_ = false;
    }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override {
        node(mark);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        node(mark);
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        node(mark);
    }
    void OnMapEnd() override {}

    std::size_t count() const { return count_; }
    bool stalled() const { return stalled_; }
    const YAML::Mark& last_start() const { return last_start_; }
    // Where the second document's root starts (for the "found N documents" message).
    const YAML::Mark& second_root() const { return second_root_; }

private:
    void node(const YAML::Mark& mark) {
        if (root_seen_) return;
        root_seen_ = true;
        if (count_ == 2) second_root_ = mark;
    }

    std::size_t count_ = 0;
    bool stalled_ = false;
    bool root_seen_ = false;
    YAML::Mark last_start_ = YAML::Mark::null_mark();
    YAML::Mark second_root_ = YAML::Mark::null_mark();
};

// What the text holds at `mark`, for an error message.
std::string describe_at(std::string_view text, const YAML::Mark& mark) {
    if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= text.size())
        return "end of text";
    return fmt::format("character {:?}", text[static_cast<std::size_t>(mark.pos)]);
}

struct ControlCharacter {
    unsigned char byte;
    YAML::Mark mark;
};

std::optional<ControlCharacter> find_control_character(std::string_view text) {
    YAML::Mark mark;
    mark.pos = 0;
    mark.line = 0;
    mark.column = 0;
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F)
            return ControlCharacter{byte, mark};
        ++mark.pos;
        if (byte == '\n') {
            ++mark.line;
            mark.column = 0;
        } else if ((byte & 0xC0) != 0x80) {
            ++mark.column;  // columns count characters, not UTF-8 continuation bytes
        }
    }
    return std::nullopt;
}

Result read_config(const YAML::Node& root, Config& c) {
    const Field sections[] = {
        {"server", section_into(c.server, read_server)},
        {"llm", section_into(c.llm, read_llm)},
        {"routing", section_into(c.routing, read_routing)},
        {"text-compression", section_into(c.text_compression, read_text_compression)},
        {"image-pipeline", section_into(c.image_pipeline, read_image_pipeline)},
        {"tool-execution", section_into(c.tool_execution, read_tool_execution)},
        {"cache", section_into(c.cache, read_cache)},
        {"logging", section_into(c.logging, read_logging)},
        {"passthrough", section_into(c.passthrough, read_passthrough)},
    };
    return read_mapping(root, "", sections);
}

}  // namespace

std::expected<Config, ConfigError> Config::parse_yaml(std::string_view text) {
    // YAML streams may not hold control characters other than tab and line breaks, and the
    // reader loops forever on some of them (a NUL after a flow indicator), so they are refused
    // before it sees the text.
    if (auto found = find_control_character(text))
        return std::unexpected(
            ConfigError::parse({fmt::format("control character U+{:04X} is not allowed{}",
                                            static_cast<unsigned>(found->byte), position(found->mark))}));
    try {
        const std::string owned(text);
        std::istringstream stream(owned);
        YAML::Parser parser(stream);
        DocumentCounter counter;
        while (parser.HandleNextDocument(counter)) {
            if (counter.stalled())
                return std::unexpected(ConfigError::parse(
                    {fmt::format("unexpected {}{}", describe_at(owned, counter.last_start()),
                                 position(counter.last_start()))}));
        }
        if (counter.count() == 0)
            return std::unexpected(ConfigError::parse({"invalid type: empty document, expected a mapping"}));
        if (counter.count() > 1)
            return std::unexpected(
                ConfigError::parse({fmt::format("expected one YAML document, found {}{}", counter.count(),
                                                position(counter.second_root()))}));
        const YAML::Node document = YAML::Load(owned);
        Config config;
        if (auto read = read_config(document, config); !read)
            return std::unexpected(ConfigError::parse(std::move(read.error())));
        return config;
    } catch (const YAML::Exception& e) {
        return std::unexpected(ConfigError::parse({fmt::format("{}{}", e.msg, position(e.mark))}));
    }
}

}  // namespace gatrix::config
