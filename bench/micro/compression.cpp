// Shortening an agent's conversation, as every forwarded request is: a session of 40 turns whose
// observations repeat earlier output, hold long listings and runs of one line. The yardstick is a
// plain copy of the same texts, the least any pass over them costs.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pipeline/context_compressor.hpp"

namespace {

using namespace gatrix;

std::vector<types::ChatMessage> session(int turns) {
    std::vector<types::ChatMessage> messages;
    messages.push_back(types::make_message(types::MessageRole::System,
                                           std::string("You are a coding agent.\nUse the shell.")));
    std::string file;
    for (int i = 0; i < 120; ++i)
        file += "    def method_" + std::to_string(i) + "(self, value):  # line " + std::to_string(i) + "\n";
    messages.push_back(types::make_message(types::MessageRole::User, "Fix the bug in this file:\n" + file));
    for (int t = 0; t < turns; ++t) {
        messages.push_back(
            types::make_message(types::MessageRole::Assistant, std::string("```bash\ncat src/file.py\n```")));
        std::string observation;
        if (t % 3 == 0) observation = file;  // the same file shown again
        if (t % 3 == 1)
            for (int i = 0; i < 60; ++i)
                observation += "src/pkg_" + std::to_string(t) + "/mod_" + std::to_string(i) + ".py\n";
        for (int i = 0; i < 30; ++i)
            observation += "test_" + std::to_string(t) + "_" + std::to_string(i) + " PASSED\n";
        for (int i = 0; i < 8; ++i) observation += "WARNING: retrying the connection to the test server\n";
        messages.push_back(types::make_message(types::MessageRole::User, observation));
    }
    return messages;
}

void BM_CompressSession(benchmark::State& state) {
    const pipeline::ContextCompressor compressor{config::TextCompressionConfig{}};
    const auto messages = session(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto copy = messages;
        auto edits = compressor.compress_context(copy);
        benchmark::DoNotOptimize(edits);
    }
}

void BM_CopySession(benchmark::State& state) {
    const auto messages = session(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto copy = messages;
        benchmark::DoNotOptimize(copy);
    }
}

}  // namespace

BENCHMARK(BM_CompressSession)->Arg(10)->Arg(40);
BENCHMARK(BM_CopySession)->Arg(10)->Arg(40);
BENCHMARK_MAIN();
