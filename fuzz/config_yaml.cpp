// Arbitrary bytes into the YAML configuration reader. Beyond "no crash": a text that reads must
// pass or fail validation without surprises, and reading never throws.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

using gatrix::config::Config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = Config::parse_yaml(text);
    if (parsed) {
        (void)Config::validate(*parsed);
    } else if (parsed.error().kind() != gatrix::ConfigError::Kind::Parse) {
        std::abort();  // reading text can only fail as a parse error
    }
    return 0;
}
