// config/default.yaml lists every key the reader knows, and each key either changes what Gatrix
// does or says on its own line that it does not ("# no effect"). A key whose field nothing outside
// src/config reads is a setting a user changes in vain; a marked key that something starts to read
// is a note that now lies. Both are caught here by reading the sources themselves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/temp_dir.hpp"

namespace gatrix::config {
namespace {

constexpr std::string_view NO_EFFECT_MARK = "# no effect";

// A source text with its comments, string literals and character literals blanked out, so that
// only code is searched. Line breaks stay, nothing else is kept of what was removed.
std::string code_only(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '/' && at(i + 1) == '/') {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (c == '/' && at(i + 1) == '*') {
            const std::size_t end = text.find("*/", i + 2);
            i = end == std::string_view::npos ? text.size() : end + 2;
            out.push_back(' ');
        } else if (c == 'R' && at(i + 1) == '"' &&
                   (i == 0 || !std::isalnum(static_cast<unsigned char>(at(i - 1))))) {
            const std::size_t open = text.find('(', i + 2);
            const std::string close =
                ")" + std::string(text.substr(i + 2, open == std::string_view::npos ? 0 : open - i - 2)) +
                "\"";
            const std::size_t end = open == std::string_view::npos ? open : text.find(close, open);
            i = end == std::string_view::npos ? text.size() : end + close.size();
            out.append("\"\"");
        } else if (c == '"' ||
                   (c == '\'' && (i == 0 || !std::isalnum(static_cast<unsigned char>(at(i - 1)))))) {
            // A quote after a digit is a digit separator (1'000), not a character literal.
            ++i;
            while (i < text.size() && text[i] != c && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
            ++i;
            out.append("\"\"");
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

std::vector<std::string> tokens_of(std::string_view code) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    while (i < code.size()) {
        if (std::isspace(static_cast<unsigned char>(code[i]))) {
            ++i;
        } else if (word(code[i])) {
            const std::size_t start = i;
            while (i < code.size() && word(code[i])) ++i;
            tokens.emplace_back(code.substr(start, i - start));
        } else if (code.substr(i, 2) == "->" || code.substr(i, 2) == "::" || code.substr(i, 2) == "&&") {
            tokens.emplace_back(code.substr(i, 2));
            i += 2;
        } else {
            tokens.emplace_back(1, code[i++]);
        }
    }
    return tokens;
}

bool is_identifier(const std::string& token) {
    return !token.empty() && (std::isalpha(static_cast<unsigned char>(token[0])) || token[0] == '_');
}

// One section of the configuration as the reader fills it: `member` of Config, of type `type`.
struct Section {
    std::string member;
    std::string type;
};

// The code of the files that share a name (a header and its source), searched as one: a section
// copy is declared in the header and read in the source.
using Unit = std::vector<std::string>;

// Skips the qualifiers between a type and the name it declares.
std::size_t past_qualifiers(const Unit& tokens, std::size_t j) {
    while (j < tokens.size() &&
           (tokens[j] == "const" || tokens[j] == "&" || tokens[j] == "&&" || tokens[j] == "*"))
        ++j;
    return j;
}

// Whether `field` of `section` is read in `unit`: through the section itself (config.llm.model),
// through a variable declared with the section's type (settings_.enabled), through a variable
// bound to the section (const auto& llm = config.llm; llm.model), or through a function of any
// unit that returns the section (client.config().model), named in `accessors`.
bool reads(const Unit& tokens, const Section& section, std::string_view field,
           const std::set<std::string>& accessors) {
    std::set<std::string> holders{section.member};
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tokens[i] == section.type) {
            const std::size_t j = past_qualifiers(tokens, i + 1);
            if (j < tokens.size() && is_identifier(tokens[j])) holders.insert(tokens[j]);
        }
        if (tokens[i] == section.member && tokens[i + 1] == ";" && i >= 1 &&
            (tokens[i - 1] == "." || tokens[i - 1] == "->")) {
            std::size_t j = i;
            while (j > 0 && tokens[j - 1] != "=" && tokens[j - 1] != ";" && tokens[j - 1] != "{") --j;
            if (j >= 2 && tokens[j - 1] == "=" && is_identifier(tokens[j - 2])) holders.insert(tokens[j - 2]);
        }
    }
    for (std::size_t i = 1; i + 1 < tokens.size(); ++i) {
        if ((tokens[i] != "." && tokens[i] != "->") || tokens[i + 1] != field) continue;
        if (holders.contains(tokens[i - 1])) return true;
        if (i >= 3 && tokens[i - 1] == ")" && tokens[i - 2] == "(" && accessors.contains(tokens[i - 3]))
            return true;
    }
    return false;
}

// Files grouped by their path without extension; each file's tokens end with a ";" so that no
// pattern runs from one file into the next.
std::vector<Unit> units_of(const std::map<std::string, std::string>& files) {
    std::map<std::string, Unit> grouped;
    for (const auto& [path, text] : files) {
        auto& tokens = grouped[std::filesystem::path(path).replace_extension().string()];
        auto more = tokens_of(code_only(text));
        tokens.insert(tokens.end(), more.begin(), more.end());
        tokens.emplace_back(";");
    }
    std::vector<Unit> units;
    for (auto& [stem, tokens] : grouped) units.push_back(std::move(tokens));
    return units;
}

bool read_anywhere(const std::vector<Unit>& units, const Section& section, std::string_view field) {
    std::set<std::string> accessors;
    for (const Unit& tokens : units) {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (tokens[i] != section.type) continue;
            const std::size_t j = past_qualifiers(tokens, i + 1);
            if (j + 1 < tokens.size() && is_identifier(tokens[j]) && tokens[j + 1] == "(")
                accessors.insert(tokens[j]);
        }
    }
    return std::ranges::any_of(units,
                               [&](const Unit& unit) { return reads(unit, section, field, accessors); });
}

struct ReaderKey {
    Section section;
    std::string field;
};

// "section.key" -> where the reader stores it, from the field tables of src/config/yaml_reader.cpp.
std::map<std::string, ReaderKey> reader_keys(const std::string& reader) {
    std::map<std::string, std::string> type_of_function;
    const std::regex function(
        R"(Result (read_\w+)\(const YAML::Node& node, const std::string& path, (\w+)& s\))");
    for (std::sregex_iterator it(reader.begin(), reader.end(), function), end; it != end; ++it)
        type_of_function[(*it)[1]] = (*it)[2];

    std::map<std::string, ReaderKey> keys;
    const std::regex section(R"re(\{"([a-z-]+)", section_into\(c\.(\w+), (read_\w+)\)\})re");
    for (std::sregex_iterator it(reader.begin(), reader.end(), section), end; it != end; ++it) {
        const std::string name = (*it)[1];
        const std::string reader_function = (*it)[3];
        const Section found{(*it)[2], type_of_function[reader_function]};
        // The function's field table runs from its signature to its read_mapping call.
        const std::size_t start = reader.find("Result " + reader_function + "(");
        const std::size_t stop = reader.find("return read_mapping", start);
        if (start == std::string::npos || stop == std::string::npos) continue;
        const std::string table = reader.substr(start, stop - start);
        const std::regex field(R"re(\{"([a-z-]+)", \w+\(s\.(\w+)\)\})re");
        for (std::sregex_iterator f(table.begin(), table.end(), field), fend; f != fend; ++f)
            keys[name + "." + std::string((*f)[1])] = ReaderKey{found, (*f)[2]};
    }
    return keys;
}

struct ListedKey {
    int line = 0;
    bool marked = false;
};

// "section.key" -> its line in config/default.yaml and whether that line says "# no effect".
std::map<std::string, ListedKey> listed_keys(const std::string& yaml, std::vector<std::string>* stray) {
    std::map<std::string, ListedKey> keys;
    const std::regex section_line(R"(^([a-z][a-z-]*):\s*$)");
    const std::regex key_line(R"(^  ([a-z][a-z-]*):.*$)");
    std::string section;
    int number = 0;
    std::size_t start = 0;
    while (start < yaml.size()) {
        std::size_t end = yaml.find('\n', start);
        if (end == std::string::npos) end = yaml.size();
        const std::string line = yaml.substr(start, end - start);
        start = end + 1;
        ++number;
        // Comment lines may speak of the mark; only a mark after a value counts.
        const bool comment =
            line.find_first_not_of(' ') != std::string::npos && line[line.find_first_not_of(' ')] == '#';
        const bool marked = !comment && line.find(NO_EFFECT_MARK) != std::string::npos;
        std::smatch m;
        if (std::regex_match(line, m, section_line)) {
            section = m[1];
        } else if (!section.empty() && std::regex_match(line, m, key_line)) {
            keys[section + "." + std::string(m[1])] = ListedKey{number, marked};
        } else if (marked && stray != nullptr) {
            stray->push_back("line " + std::to_string(number) + " has the mark but holds no key");
        }
    }
    return keys;
}

std::map<std::string, std::string> sources_outside_config() {
    std::map<std::string, std::string> files;
    const std::filesystem::path src = std::filesystem::path(GATRIX_SOURCE_DIR) / "src";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
        const auto& path = entry.path();
        if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".hpp")) continue;
        if (std::filesystem::relative(path, src).begin()->string() == "config") continue;
        files[path.string()] = gatrix::testkit::read_file(path);
    }
    return files;
}

TEST(ConfigEffectMarks, SearchFindsReadsOnlyInCodeOfTheRightSection) {
    const Section cache{"cache", "CacheConfig"};
    struct Case {
        std::string_view name;
        std::string_view code;
        std::string_view field;
        bool read;
        std::string_view elsewhere = "";
    };
    const Case cases[] = {
        {"through the section", "int f(const Config& c) { return c.cache.ttl_minutes; }", "ttl_minutes",
         true},
        {"through a pointer", "bool f(const AppState* s) { return s->config.cache.enabled; }", "enabled",
         true},
        {"a copy held as a member",
         "class X { config::CacheConfig settings_; int f() { return settings_.ttl_minutes; } };",
         "ttl_minutes", true},
        {"a parameter of the type", "bool f(const config::CacheConfig& s) { return s.enabled; }", "enabled",
         true},
        {"a variable bound to it", "void f() { const auto& c = state->config.cache; use(c.cache_dir); }",
         "cache_dir", true},
        {"another section's field of that name", "bool f() { return config.image_pipeline.enabled; }",
         "enabled", false},
        {"a copy of another section",
         "class X { config::ToolExecutionConfig settings_; bool f() { return settings_.enabled; } };",
         "enabled", false},
        {"a line comment", "// config.cache.enabled decides\nint x;", "enabled", false},
        {"a block comment", "/* config.cache.enabled */ int x;", "enabled", false},
        {"a string", "auto s = \"config.cache.enabled\";", "enabled", false},
        {"a raw string", "auto s = R\"(config.cache.enabled)\";", "enabled", false},
        {"after a digit separator", "int n = 1'000; bool b = config.cache.enabled;", "enabled", true},
        {"the field's name alone", "bool enabled = true; return enabled;", "enabled", false},
        {"a function of another file that returns the section",
         "int f(const C& c) { return c.settings().ttl_minutes; }", "ttl_minutes", true,
         "class C { const config::CacheConfig& settings() const; };"},
        {"a function that returns another section", "int f(const C& c) { return c.settings().enabled; }",
         "enabled", false, "class C { const config::ImagePipelineConfig& settings() const; };"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto units = units_of({{"x.cpp", std::string(c.code)}, {"y.hpp", std::string(c.elsewhere)}});
        EXPECT_EQ(read_anywhere(units, cache, c.field), c.read);
    }
}

TEST(ConfigEffectMarks, EveryKeyIsListedAndMarkedExactlyWhenNothingReadsIt) {
    const std::string root = GATRIX_SOURCE_DIR;
    const auto reader = reader_keys(gatrix::testkit::read_file(root + "/src/config/yaml_reader.cpp"));
    std::vector<std::string> faults;
    const auto listed = listed_keys(gatrix::testkit::read_file(root + "/config/default.yaml"), &faults);
    // The patterns above must still match the reader and the file: an empty table would pass
    // every check below.
    ASSERT_GT(reader.size(), 40u);
    ASSERT_GT(listed.size(), 40u);

    const auto units = units_of(sources_outside_config());
    for (const auto& [key, place] : listed) {
        const auto found = reader.find(key);
        if (found == reader.end()) {
            faults.push_back(key + " (line " + std::to_string(place.line) +
                             ") is not a key the reader knows: it would be ignored");
            continue;
        }
        const bool read = read_anywhere(units, found->second.section, found->second.field);
        if (place.marked && read)
            faults.push_back(key + " is marked \"no effect\" but " + found->second.section.type +
                             "::" + found->second.field + " is read outside src/config");
        if (!place.marked && !read)
            faults.push_back(key + " changes nothing (nothing outside src/config reads " +
                             found->second.section.type + "::" + found->second.field +
                             "): mark it \"# no effect\" or make it work");
    }
    for (const auto& [key, where] : reader)
        if (!listed.contains(key)) faults.push_back(key + " is read but not listed in config/default.yaml");

    std::string report;
    for (const auto& fault : faults) report += "\n  " + fault;
    EXPECT_TRUE(faults.empty()) << report;
}

}  // namespace
}  // namespace gatrix::config
