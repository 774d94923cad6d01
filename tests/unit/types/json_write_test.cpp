// Writing the chat records: field order, omitted optionals, escapes, floats and free JSON.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "types/json.hpp"

namespace gatrix::types {
namespace {

// Sets the optional fields side by side so that one encoded string shows where each lands. The
// exact-text test spells out the result and the round-trip test starts from it, so a value changed
// here must also change in the expected text.
ChatCompletionRequest full_request() {
    ChatCompletionRequest r;
    r.model = "gpt-x";
    ChatMessage system;
    system.role = MessageRole::System;
    system.content = std::string("be \"brief\"");
    ChatMessage user;
    user.role = MessageRole::User;
    // Content given as parts is expected as a JSON array, while the plain strings of the other
    // messages stay JSON strings.
    user.content =
        std::vector<ContentPart>{ContentPart::make_text("what is this?"),
                                 ContentPart::make_image(ImageUrl{"data:image/png;base64,AA", "high"})};
    user.name = "ann";
    ChatMessage assistant;
    assistant.role = MessageRole::Assistant;
    // An empty string is still content: the expected text keeps "content":"" beside the calls
    // instead of dropping the key.
    assistant.content = std::string();
    // The arguments are a string that holds JSON text, not a nested object, so their quotes are
    // escaped on output: {"path":"."} becomes "{\"path\":\".\"}".
    assistant.tool_calls =
        std::vector<ToolCall>{{"call_1", "function", ToolCallFunction{"ls", R"({"path":"."})"}}};
    ChatMessage tool;
    tool.role = MessageRole::Tool;
    tool.content = std::string("a\nb");
    tool.tool_call_id = "call_1";
    r.messages = {system, user, assistant, tool};
    // The nearest float to 0.7 is not exactly 0.7; widened to double it would print as
    // 0.699999988079071, so the expected 0.7 requires formatting at float precision.
    r.temperature = 0.7f;
    r.top_p = 1.0f;
    // The largest unsigned 32-bit value; passing through a signed 32-bit integer would turn it
    // into -1.
    r.max_tokens = 4294967295u;
    // A flag set to false must be written, unlike one left unset, which the minimal request
    // covers.
    r.stream = false;
    JsonValue params{JsonValue::Object{
        {"properties",
         JsonValue{JsonValue::Object{
             {"path", JsonValue{JsonValue::Object{{"type", JsonValue{std::string("string")}}}}}}}},
        {"required", JsonValue{JsonValue::Array{JsonValue{std::string("path")}}}},
        {"type", JsonValue{std::string("object")}}}};
    r.tools = std::vector<Tool>{{"function", ToolFunction{"ls", "list files", params}}};
    r.tool_choice = ToolChoice{ToolChoiceObject{"function", {"ls"}}};
    r.stop = std::vector<std::string>{"\n\n", "END"};
    return r;
}

// Comparing the whole text pins the key order, the lack of spaces and the absence of keys for
// unset fields, such as a name on the system message. The raw literals keep backslashes as output
// characters, so \n here is two characters, not a line feed.
TEST(EncodeRequest, WritesDeclaredOrderCompactly) {
    EXPECT_EQ(
        encode_request(full_request()),
        R"({"model":"gpt-x","messages":[)"
        R"({"role":"system","content":"be \"brief\""},)"
        R"({"role":"user","content":[{"type":"text","text":"what is this?"},)"
        R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA","detail":"high"}}],"name":"ann"},)"
        R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function",)"
        R"("function":{"name":"ls","arguments":"{\"path\":\".\"}"}}]},)"
        R"({"role":"tool","content":"a\nb","tool_call_id":"call_1"}],)"
        R"("temperature":0.7,"top_p":1.0,"max_tokens":4294967295,"stream":false,)"
        R"("tools":[{"type":"function","function":{"name":"ls","description":"list files","parameters":)"
        R"({"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}}}],)"
        R"("tool_choice":{"type":"function","function":{"name":"ls"}},"stop":["\n\n","END"]})");
}

// Checks that nothing is lost, whatever the layout: each request is encoded, decoded and compared
// as a whole with the original.
TEST(EncodeRequest, RoundTripsThroughTheDecoder) {
    ChatCompletionRequest minimal;
    minimal.model = "m";
    ChatCompletionRequest mode_choice = full_request();
    mode_choice.tool_choice = ToolChoice{std::string("auto")};
    // Both dereferences rely on full_request having set the tools and given the first one a
    // function. A null value then replaces the schema and has to survive the trip.
    mode_choice.tools->front().function->parameters = JsonValue{};
    ChatCompletionRequest newer_forms = minimal;
    ChatMessage calls_only;
    calls_only.role = MessageRole::Assistant;
    // Calls with no content at all, as opposed to the empty string that the assistant message in
    // full_request carries.
    calls_only.content = MessageContent::none();
    calls_only.tool_calls = std::vector<ToolCall>{{"c", "custom", std::nullopt}};
    ChatMessage audio;
    audio.role = MessageRole::Developer;
    audio.content = std::vector<ContentPart>{ContentPart::make_other(R"({"type":"input_audio","x":[1]})")};
    newer_forms.messages = {calls_only, audio};
    // One tool has no function object, the other a function with nothing but a name, so both
    // levels of omission are covered.
    newer_forms.tools = std::vector<Tool>{{"custom", std::nullopt}, {"function", ToolFunction{"f", {}, {}}}};
    // The third form of tool choice, free JSON, after the function object in full_request and the
    // bare string in mode_choice.
    newer_forms.tool_choice = ToolChoice{JsonValue{JsonValue::Object{{"type", JsonValue{std::string("x")}}}}};
    for (const auto& request : {full_request(), minimal, mode_choice, newer_forms}) {
        const std::string json = encode_request(request);
        SCOPED_TRACE(json);
        const auto back = decode_request(json);
        // The assertion ends the test on a decoding error, so the dereference below has a value to
        // read.
        ASSERT_TRUE(back.has_value()) << back.error().display();
        EXPECT_EQ(*back, request);
    }
}

// Feeds valid input that the encoder would not itself produce and pins what a decode and encode
// does to it.
TEST(EncodeRequest, NormalisesWhatItRead) {
    struct Case {
        std::string_view input;
        std::string_view output;
    };
    const Case cases[] = {
        {R"({"messages":[],"model":"m","temperature":1,"n":3,"user":"u","top_p":null,"stream":null})",
         R"({"model":"m","messages":[],"temperature":1.0})"},
        {R"({ "model" : "m" , "messages" : [ { "content" : "x" , "role" : "user" } ] , "max_tokens" : 0 })",
         R"({"model":"m","messages":[{"role":"user","content":"x"}],"max_tokens":0})"},
        {R"({"model":"\u00e9\/\u0001\u007f","messages":[]})",
         "{\"model\":\"\u00e9/\\u0001\x7f\",\"messages\":[]}"},
        {R"({"model":"m","messages":[],"tool_choice":"none"})",
         R"({"model":"m","messages":[],"tool_choice":"none"})"},
        {R"({"model":"m","messages":[],"tools":[{"function":{"parameters":{"b":1,"a":{"z":[2.50,1E2,-0],"y":true}},"description":"","name":"f"},"type":"function"}]})",
         R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"","parameters":{"a":{"y":true,"z":[2.5,100.0,0]},"b":1}}}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto got = decode_request(c.input);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(encode_request(*got), c.output);
    }
}

TEST(WriteFloat, ShortestFormWithAFractionOrExponent) {
    struct Case {
        float value;
        std::string_view text;
    };
    // Whole values gain ".0", and exponents carry no plus sign or zero padding: 1e10, 1e-7.
    // Negative zero keeps its sign. The smallest subnormal, 1.4e-45, needs just one digit to be
    // told from its neighbours, hence 1e-45.
    const Case cases[] = {
        {1.0f, "1.0"},
        {0.1f, "0.1"},
        {0.7f, "0.7"},
        {-2.5f, "-2.5"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1e-7f, "1e-7"},
        {1e10f, "1e10"},
        {123456792.0f, "123456792.0"},
        {3.4028235e38f, "3.4028235e38"},
        {1.4e-45f, "1e-45"},
        {16777216.0f, "16777216.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        write_float(out, c.value);
        EXPECT_EQ(out, c.text);
    }
}

// The patterns start at zero and stop below 0x7F800000, which is infinity, so each value is finite
// and not negative.
TEST(WriteFloat, ReadsBackToTheSameFloat) {
    // A spread of bit patterns across every exponent, through the whole decoder.
    for (std::uint32_t bits = 0; bits < 0x7F800000u; bits += 0x00F0F0F1u) {
        float value;
        // Copies the bits unchanged; a cast would convert the number instead, making pattern 1
        // into 1.0 rather than the smallest subnormal.
        std::memcpy(&value, &bits, sizeof value);
        std::string out;
        write_float(out, value);
        SCOPED_TRACE(out);
        const auto got = decode_request(R"({"model":"m","messages":[],"top_p":)" + out + "}");
        ASSERT_TRUE(got.has_value()) << got.error().display();
        // Exact equality without tolerance, since the text must identify one float. An unset top_p
        // would fail too.
        EXPECT_EQ(got->top_p, value);
        EXPECT_TRUE(out.find_first_of(".e") != std::string::npos);
    }
}

TEST(EncodeRequest, StringsOfAnyLengthAndContentRoundTrip) {
    // Every byte that needs an escape, at every offset within a machine word, in texts long
    // enough to cross the writer's internal slices.
    std::vector<std::string> texts;
    // Offset 5, for example, gives five a's, the special byte and two b's, as 5 % 3 is 2. The tail
    // of zero to two bytes also puts the special byte last or near the end.
    for (std::size_t offset = 0; offset < 20; ++offset) {
        for (char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
            std::string s(offset, 'a');
            s.push_back(special);
            s.append(offset % 3, 'b');
            texts.push_back(s);
        }
    }
    std::string all;
    // Starts at 1, so the text holds each ASCII byte except NUL, including the quote, the
    // backslash and the control characters.
    for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
    all += "\u00e9\u4e2d\U0001F600\x7f";
    texts.push_back(all);
    std::string long_text;
    while (long_text.size() < 10000) long_text += "line with \"quotes\" and a tab\t, \u00fcml\u00e4ut\n";
    texts.push_back(long_text);
    // The only byte to escape is the last of 8192, after a long run that needs no change.
    texts.push_back(std::string(8191, 'x') + "\"");
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        ChatCompletionRequest request;
        request.model = text;
        request.stop = std::vector<std::string>{text};
        const std::string json = encode_request(request);
        // JSON forbids raw control characters inside strings, and compact output has no line
        // breaks between tokens. The cast keeps UTF-8 bytes in 128 to 255 even where char is
        // signed.
        for (char c : json) EXPECT_GE(static_cast<unsigned char>(c), 0x20u);
        const auto back = decode_request(json);
        ASSERT_TRUE(back.has_value()) << back.error().display();
        EXPECT_EQ(*back, request);
    }
}

TEST(EncodeValue, FreeJsonKeepsItsNumbersAndOrder) {
    struct Case {
        std::string_view name;
        JsonValue value;
        std::string_view text;
    };
    const Case cases[] = {
        {"whole double stays a double", JsonValue{2.0}, "2.0"},
        {"tiny double", JsonValue{1e-300}, "1e-300"},
        {"int64 minimum", JsonValue{std::int64_t{INT64_MIN}}, "-9223372036854775808"},
        {"uint64 maximum", JsonValue{std::uint64_t{UINT64_MAX}}, "18446744073709551615"},
        {"not finite", JsonValue{std::nan("")}, "null"},
        {"string escapes", JsonValue{std::string("\"\\\b\f\n\r\t\x1f/\u00fc")},
         "\"\\\"\\\\\\b\\f\\n\\r\\t\\u001f/\u00fc\""},
        {"nested", JsonValue{JsonValue::Array{JsonValue{}, JsonValue{false}, JsonValue{JsonValue::Object{}}}},
         "[null,false,{}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        encode_value(out, c.value);
        EXPECT_EQ(out, c.text);
    }
}

// Order follows the key bytes: the empty key, B (0x42), a (0x61), aa, b, z, then é, whose first
// byte is 0xC3. The key a occurs twice and the later value, 6, wins.
TEST(EncodeValue, ObjectKeysComeOutInByteOrder) {
    const auto got = decode_value(R"({"b":1,"a":2,"B":3,"\u00e9":4,"z":5,"a":6,"":7,"aa":8})");
    ASSERT_TRUE(got.has_value()) << got.error().display();
    std::string out;
    encode_value(out, *got);
    EXPECT_EQ(out, "{\"\":7,\"B\":3,\"a\":6,\"aa\":8,\"b\":1,\"z\":5,\"\u00e9\":4}");
}

}  // namespace
}  // namespace gatrix::types
