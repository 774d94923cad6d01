// Decoding and re-encoding a large chat-completion request, against a bare simdjson DOM parse
// of the same bytes as the yardstick. The request is built here: a long coding conversation
// with tool calls, tool results and a set of tool definitions, about 100 KB of JSON.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "types/json.hpp"

namespace {

using namespace gatrix::types;

std::string code_block(int n) {
    std::string s = "```cpp\n";
    for (int i = 0; i < 12; ++i) {
        s += "int step_" + std::to_string(n) + "_" + std::to_string(i) + "(const std::string& in) {\n";
        s += "    if (in.empty()) return -1;  // \"empty\" input\n    return static_cast<int>(in.size()) * " +
             std::to_string(i) + ";\n}\n";
    }
    return s + "```\n";
}

JsonValue schema(int n) {
    using O = JsonValue::Object;
    const auto str = [](std::string s) { return JsonValue{std::move(s)}; };
    O props;
    for (int i = 0; i < 6; ++i) {
        props.emplace_back("arg_" + std::to_string(i),
                           JsonValue{O{{"description", str("Argument " + std::to_string(i) + " of tool " +
                                                           std::to_string(n) + ", a path or a pattern")},
                                       {"type", str(i % 2 ? "string" : "integer")}}});
    }
    return JsonValue{O{{"additionalProperties", JsonValue{false}},
                       {"properties", JsonValue{std::move(props)}},
                       {"required", JsonValue{JsonValue::Array{str("arg_0"), str("arg_1")}}},
                       {"type", str("object")}}};
}

ChatMessage message(MessageRole role, std::string text) {
    ChatMessage m;
    m.role = role;
    m.content = std::move(text);
    return m;
}

std::string make_request() {
    ChatCompletionRequest r;
    r.model = "remote-large-2025";
    r.messages.push_back(
        message(MessageRole::System, "You are a careful coding assistant. Answer with diffs."));
    for (int turn = 0; turn < 24; ++turn) {
        const std::string n = std::to_string(turn);
        r.messages.push_back(
            message(MessageRole::User, "Turn " + n + ": why does this fail?\n" + code_block(turn) +
                                           "The error says: λ-expression “captures” nothing"));
        ChatMessage call = message(MessageRole::Assistant, "");
        call.tool_calls.emplace();
        ToolCall tc;
        tc.id = "call_" + n;
        tc.type = "function";
        tc.function.emplace();
        tc.function->name = "read_file";
        tc.function->arguments = R"({"path":"src/module_)" + n + R"(.cpp"})";
        call.tool_calls->push_back(std::move(tc));
        r.messages.push_back(std::move(call));
        ChatMessage result = message(MessageRole::Tool, code_block(turn + 100));
        result.tool_call_id = "call_" + n;
        r.messages.push_back(std::move(result));
        r.messages.push_back(
            message(MessageRole::Assistant, "The loop reads past the end; change `<=` to `<` in step_" + n +
                                                ".\n\tSee below.\n" + code_block(turn + 200).substr(0, 300)));
    }
    r.temperature = 0.2f;
    r.max_tokens = 4096;
    r.stream = false;
    r.tools.emplace();
    for (int n = 0; n < 24; ++n) {
        Tool tool;
        tool.type = "function";
        tool.function.emplace();
        tool.function->name = "tool_" + std::to_string(n);
        tool.function->description = "Does task " + std::to_string(n);
        tool.function->parameters = schema(n);
        r.tools->push_back(std::move(tool));
    }
    r.tool_choice = ToolChoice{std::string("auto")};
    r.stop = std::vector<std::string>{"\n\nUser:"};
    return encode_request(r);
}

const std::string& request_json() {
    static const std::string json = make_request();
    return json;
}

void BM_DecodeAndEncode(benchmark::State& state) {
    const std::string& json = request_json();
    std::string out;
    for (auto _ : state) {
        auto request = decode_request(json);
        if (!request) std::abort();
        out.clear();
        encode_request(out, *request);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

void BM_Decode(benchmark::State& state) {
    const std::string& json = request_json();
    for (auto _ : state) {
        auto request = decode_request(json);
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

void BM_Encode(benchmark::State& state) {
    const auto request = decode_request(request_json());
    std::string out;
    for (auto _ : state) {
        out.clear();
        encode_request(out, *request);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request_json().size()));
}

// The yardstick: simdjson's DOM parser over the same bytes, already padded, parser reused.
void BM_SimdjsonDomParse(benchmark::State& state) {
    const simdjson::padded_string padded(request_json());
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element doc;
        if (parser.parse(padded).get(doc)) std::abort();
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request_json().size()));
}

BENCHMARK(BM_DecodeAndEncode);
BENCHMARK(BM_Decode);
BENCHMARK(BM_Encode);
BENCHMARK(BM_SimdjsonDomParse);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("request_bytes", std::to_string(request_json().size()));
    benchmark::AddCustomContext("simdjson_active", simdjson::get_active_implementation()->name());
    benchmark::AddCustomContext("simdjson_builtin", simdjson::builtin_implementation()->name());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
