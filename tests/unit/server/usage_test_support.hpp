#pragma once
// Building and showing usage readings in the tests of the usage readers and of the tap.

#include <cstdint>
#include <optional>
#include <string>

#include "server/upstream_usage.hpp"

namespace gatrix::server::testing {

inline UsageReading reading(std::optional<std::uint64_t> prompt, std::optional<std::uint64_t> completion,
                            std::optional<std::uint64_t> cached = std::nullopt,
                            std::optional<std::uint64_t> cache_write = std::nullopt) {
    UsageReading r;
    r.prompt = prompt;
    r.completion = completion;
    r.cached_prompt = cached;
    r.cache_write = cache_write;
    return r;
}

// "prompt/completion/cached/cache_write", "-" for a kind the reading lacks.
inline std::string show(const UsageReading& r) {
    const auto one = [](const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "-"; };
    return one(r.prompt) + "/" + one(r.completion) + "/" + one(r.cached_prompt) + "/" + one(r.cache_write);
}

}  // namespace gatrix::server::testing
