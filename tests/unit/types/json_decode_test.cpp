// Reading the chat records: the error texts, paths and positions, and syntax versus shape.

#include <gtest/gtest.h>

#include <array>

#include <string>

#include "types/json.hpp"

namespace gatrix::types {
namespace {

using Kind = DecodeError::Kind;

// The message without its position, after checking that the position it names is the one the
// error carries.
std::string text_of(const DecodeError& e) {
    const std::string suffix = " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
    // Lines and columns count from one, so a zero here means that the decoder left the position
    // unset.
    EXPECT_GE(e.line, 1u);
    EXPECT_GE(e.column, 1u);
    EXPECT_TRUE(e.message.ends_with(suffix)) << e.message;
    // The checks above don't stop the function, so a message shorter than the suffix still reaches
    // this line. Taking the smaller size keeps the unsigned subtraction from wrapping, and such a
    // message yields an empty string.
    return e.message.substr(0, e.message.size() - std::min(suffix.size(), e.message.size()));
}

// One refused document and the fault it must give. The path is empty when the fault belongs to the
// outermost value, and the message is written without its position because text_of strips that.
// The views are filled from string literals, so they stay valid for the whole test.
struct Row {
    std::string_view json;
    std::string_view path;
    std::string_view message;
};

// The fatal assertion on the first line returns from this helper alone, which keeps error() from
// being read on a success and still lets the caller's loop go on to its next row.
void expect_data_error(const std::expected<ChatCompletionRequest, DecodeError>& got, const Row& row) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::Data);
    EXPECT_EQ(got.error().path, row.path);
    EXPECT_EQ(text_of(got.error()), row.message);
}

TEST(DecodeRequest, ShapeFaultsCarryTheirTextAndPath) {
    // The path tells who is at fault. A missing field is charged to the record that lacks it, so a
    // message without a role gives "messages[0]", while a duplicate or ill-typed field is charged
    // to the field itself, as in "messages[0].role". A number of the right kind but out of range
    // is an "invalid value": 4294967296 is one more than a u32 holds. A number of the wrong kind,
    // such as 1.5, is an "invalid type".
    const Row rows[] = {
        {R"({"messages":[]})", "", "missing field `model`"},
        {R"({"model":"m"})", "", "missing field `messages`"},
        {R"({"model":"a","messages":[],"model":"b"})", "model", "duplicate field `model`"},
        {R"({"model":"m","messages":[{"role":"user","content":"x","role":"user"}]})", "messages[0].role",
         "duplicate field `role`"},
        {R"({"model":"m","messages":[{"role":"bot","content":"x"}]})", "messages[0].role",
         "unknown variant `bot`, expected one of `system`, `developer`, `user`, `assistant`, `tool`, "
         "`function`"},
        {R"({"model":"m","messages":[{"role":"User","content":"x"}]})", "messages[0].role",
         "unknown variant `User`, expected one of `system`, `developer`, `user`, `assistant`, `tool`, "
         "`function`"},
        {R"({"model":"m","messages":[{"content":"x"}]})", "messages[0]", "missing field `role`"},
        {R"({"model":"m","messages":[{"role":"user","content":5}]})", "messages[0].content",
         "data did not match any variant of untagged enum MessageContent"},
        {R"({"model":"m","messages":[{"role":"user","content":{"type":"text","text":"x"}}]})",
         "messages[0].content", "data did not match any variant of untagged enum MessageContent"},
        // A part that does not fit rejects the list form, and with it the whole content.
        {R"({"model":"m","messages":[{"role":"user","content":[{"text":"x"}]}]})", "messages[0].content",
         "data did not match any variant of untagged enum MessageContent"},
        {R"({"model":"m","messages":[],"tool_choice":5})", "tool_choice",
         "data did not match any variant of untagged enum ToolChoice"},
        {R"({"model":"m","messages":[],"tool_choice":["auto"]})", "tool_choice",
         "data did not match any variant of untagged enum ToolChoice"},
        {R"([])", "", "invalid type: sequence, expected struct ChatCompletionRequest"},
        {R"("x")", "", "invalid type: string \"x\", expected struct ChatCompletionRequest"},
        {R"({"model":null,"messages":[]})", "model", "invalid type: null, expected a string"},
        {R"({"model":"m","messages":{}})", "messages", "invalid type: map, expected a sequence"},
        {R"({"model":"m","messages":["hi"]})", "messages[0]",
         "invalid type: string \"hi\", expected struct ChatMessage"},
        {R"({"model":"m","messages":[{"role":"user","content":"x","name":7}]})", "messages[0].name",
         "invalid type: integer `7`, expected a string"},
        {R"({"model":"m","messages":[{"role":"user","content":"x","tool_calls":[true]}]})",
         "messages[0].tool_calls[0]", "invalid type: boolean `true`, expected struct ToolCall"},
        {R"({"model":"m","messages":[{"role":"user","content":"x","tool_calls":[{"id":"1","type":"function","function":[]}]}]})",
         "messages[0].tool_calls[0].function", "invalid type: sequence, expected struct ToolCallFunction"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text"}]}]})", "messages[0].content",
         "data did not match any variant of untagged enum MessageContent"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":1}}]}]})",
         "messages[0].content", "data did not match any variant of untagged enum MessageContent"},
        {R"({"model":"m","messages":[],"stop":5})", "stop", "invalid type: integer `5`, expected a sequence"},
        {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"description":"d"}}]})",
         "tools[0].function", "missing field `name`"},
        {R"({"model":"m","messages":[{"role":"user","content":"x","tool_calls":[{"id":"1","type":"function","function":{"name":"f"}}]}]})",
         "messages[0].tool_calls[0].function", "missing field `arguments`"},
        {R"({"model":"m","messages":[],"tools":[1]})", "tools[0]",
         "invalid type: integer `1`, expected struct Tool"},
        {R"({"model":"m","messages":[],"tools":[{"type":"function","function":"f"}]})", "tools[0].function",
         "invalid type: string \"f\", expected struct ToolFunction"},
        {R"({"model":"m","messages":[],"tools":[{"function":{"name":"f","description":"d","parameters":{}}}]})",
         "tools[0]", "missing field `type`"},
        {R"({"model":"m","messages":[],"max_tokens":-1})", "max_tokens",
         "invalid value: integer `-1`, expected u32"},
        {R"({"model":"m","messages":[],"max_tokens":4294967296})", "max_tokens",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"model":"m","messages":[],"max_tokens":1.5})", "max_tokens",
         "invalid type: floating point `1.5`, expected u32"},
        {R"({"model":"m","messages":[],"max_tokens":"10"})", "max_tokens",
         "invalid type: string \"10\", expected u32"},
        {R"({"model":"m","messages":[],"temperature":"hot"})", "temperature",
         "invalid type: string \"hot\", expected f32"},
        {R"({"model":"m","messages":[],"temperature":1e39})", "temperature",
         "invalid value: floating point `1e39`, expected f32"},
        {R"({"model":"m","messages":[],"stream":"yes"})", "stream",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"model":"m","messages":[],"stop":["a",1]})", "stop[1]",
         "invalid type: integer `1`, expected a string"},
        {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"x":[1e400]}}}]})",
         "tools[0].function.parameters.x[0]", "number out of range"},
    };
    for (const auto& row : rows) {
        // Many rows share the same message text, so the trace prints the document to tell which
        // row failed.
        SCOPED_TRACE(row.json);
        expect_data_error(decode_request(row.json), row);
    }
}

// Checks positions across line breaks, once for a fault of shape and once for a fault of syntax.
TEST(DecodeRequest, ErrorsPointAtTheOffendingValue) {
    // On the third line four spaces come first, the brace is column 5, "role" starts at 6, "user"
    // at 14, "content" at 22, and the 5 stands at 33. Changing the spacing of this text changes
    // the expected column.
    const std::string json =
        "{\"model\": \"m\",\n  \"messages\": [\n    {\"role\": \"user\", \"content\": 5}\n  ]\n}";
    const auto got = decode_request(json);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().line, 3u);
    EXPECT_EQ(got.error().column, 33u);  // the 5
    // display() puts the path and a colon in front of the message, which already ends with its
    // position.
    EXPECT_EQ(got.error().display(),
              "messages[0].content: data did not match any variant of untagged enum MessageContent at line 3 "
              "column 33");

    const auto syntax = decode_request("{\"model\": \"m\",\n\"messages\": [1 2]}");
    ASSERT_FALSE(syntax.has_value());
    EXPECT_EQ(syntax.error().kind, Kind::Syntax);
    EXPECT_EQ(syntax.error().path, "messages");
    EXPECT_EQ(syntax.error().line, 2u);
    EXPECT_EQ(syntax.error().column, 16u);  // the 2 where a comma belongs
}

// Syntax faults outrank shape faults: the decoder has to check the text to its end before it may
// report a wrong shape, even when the shape fault comes first.
TEST(DecodeRequest, MalformedTextIsASyntaxErrorWhereverItIs) {
    struct Case {
        std::string_view name;
        // This member owns its text because some rows build a temporary std::string, and a view of
        // one would dangle once the array is initialised.
        std::string json;
    };
    // Members that the record doesn't know are still checked in full, so the number 01 or the
    // escape \q under an unknown key refuses the document. Two rows put a shape fault first, such
    // as a model of 5 followed by the cut-off literal tru, and must still come out as syntax
    // errors.
    const Case cases[] = {
        {"bad literal in an unknown key", R"({"model":"m","messages":[],"x": tru})"},
        {"bad literal after a shape fault", R"({"model":5,"messages":[],"x":tru})"},
        {"bad number in an unknown key", R"({"model":"m","messages":[],"n":01})"},
        {"bad escape in an unknown key", R"({"model":"m","messages":[],"u":{"a":["\q"]}})"},
        {"lone surrogate", R"({"model":"m","messages":[],"u":"\udc00"})"},
        {"missing comma", R"({"model":"m" "messages":[]})"},
        {"trailing comma", R"({"model":"m","messages":[],})"},
        {"trailing characters", R"({"model":"m","messages":[]} x)"},
        {"two documents", R"({"model":"m","messages":[]}{})"},
        {"unexpected end", R"({"model":"m","messages":[)"},
        {"unclosed string", R"({"model":"m)"},
        {"empty text", ""},
        {"only white space", " \n "},
        {"control character in a string", std::string("{\"model\":\"a\tb\",\"messages\":[]}")},
        {"invalid UTF-8 in a string", std::string("{\"model\":\"\xc3\x28\",\"messages\":[]}")},
        {"overlong UTF-8", std::string("{\"model\":\"\xc0\xaf\",\"messages\":[]}")},
        {"single quotes", R"({'model':'m','messages':[]})"},
        {"colon after a string value", R"({"model":"m":],"messages":[]})"},
        {"colon after a part's string",
         R"({"model":"m","messages":[{"role":"user","content":[{"text":"x":],"type":"text"}]}]})"},
        {"shape fault first, unclosed later", R"({"model":"m","messages":[],"max_tokens":-1,"x":[)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = decode_request(c.json);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, Kind::Syntax) << got.error().display();
        // Called just for its checks on the position, with the returned text dropped. They hold
        // for the empty document too, which must still name a line and a column of at least one.
        text_of(got.error());
    }
}

// The counterpart of the test above: where the brackets balance and every token is well formed,
// the fault must be of kind Data, whatever else is wrong.
TEST(DecodeRequest, ValidJsonOfTheWrongShapeIsADataError) {
    std::string deep = R"({"model":"m","messages":[],"x":)";
    // The 200 opening brackets are matched by 200 closing ones, so the text is valid JSON and the
    // refusal can come from its depth alone. The nesting sits under an unknown key, which shows
    // that the limit applies to skipped values as well.
    deep += std::string(200, '[') + std::string(200, ']') + "}";
    const std::string cases[] = {
        deep,  // nesting beyond what the reader follows
        R"({"model":"m","messages":[],"max_tokens":-1,"x":[true,{"y":null}]})",
        R"({"model":"m","messages":[],"messages":[]})",
        R"(null)",
        R"(  [1, 2]  )",
    };
    for (const auto& json : cases) {
        // The nested document is over 400 characters long, so the trace shows just its start.
        SCOPED_TRACE(json.substr(0, 80));
        const auto got = decode_request(json);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, Kind::Data) << got.error().display();
    }
}

TEST(DecodeRequest, AcceptsWhatTheRecordAllows) {
    // Keys come in unusual orders on purpose: one message has its content before its role, and one
    // part has its text before its type. The unknown member "user" holds 1e400, which is tolerated
    // there, although the same number inside a tool's parameters is refused as out of range.
    const auto got = decode_request(R"( {
        "n": 2, "user": {"deep": [1e400, -0.0, "\u00e9", null]},
        "model": "m\u006fdel",
        "messages": [
            {"role": "system", "content": "be brief", "name": null},
            {"content": [{"text": "look", "type": "text", "extra": [1]},
                         {"type": "image_url", "text": 5, "image_url": {"url": "data:x", "detail": "low"}}],
             "role": "user"},
            {"role": "assistant", "content": "", "tool_calls": [
                {"id": "c1", "type": "function", "function": {"name": "ls", "arguments": "{\"a\":1}"}}]},
            {"role": "tool", "content": "out", "tool_call_id": "c1"}
        ],
        "temperature": null, "top_p": 1, "max_tokens": 4294967295, "stream": false,
        "tool_choice": {"type": "function", "function": {"name": "ls"}},
        "stop": ["\n", "END"]
    } )");
    // The streamed text is evaluated when the assertion fails and not otherwise, so error() is
    // never read on a successful result.
    ASSERT_TRUE(got.has_value()) << got.error().display();
    const ChatCompletionRequest& r = *got;
    EXPECT_EQ(r.model, "model");
    ASSERT_EQ(r.messages.size(), 4u);
    EXPECT_EQ(r.messages[0].role, MessageRole::System);
    // An explicit null for an optional field reads the same as leaving the field out.
    EXPECT_FALSE(r.messages[0].name.has_value());
    // parts() gives a null pointer when the content isn't a list, so this has to be a fatal check
    // ahead of the dereference below.
    ASSERT_NE(r.messages[1].content.parts(), nullptr);
    const auto& parts = *r.messages[1].content.parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], ContentPart::make_text("look"));
    // The part also carries a "text" of 5. Its type is image_url, so that member is ignored and
    // its wrong type does no harm.
    EXPECT_EQ(parts[1], ContentPart::make_image(ImageUrl{"data:x", "low"}));
    ASSERT_TRUE(r.messages[2].tool_calls.has_value());
    // The arguments stay a string: the JSON escapes are undone, but the object written inside is
    // not parsed.
    EXPECT_EQ((*r.messages[2].tool_calls)[0].function->arguments, "{\"a\":1}");
    EXPECT_EQ(r.messages[3].tool_call_id, "c1");
    EXPECT_FALSE(r.temperature.has_value());
    // An integer literal is accepted where a float is expected.
    EXPECT_EQ(r.top_p, 1.0f);
    // The largest value a u32 holds; one more is refused in the table of shape faults.
    EXPECT_EQ(r.max_tokens, 4294967295u);
    EXPECT_EQ(r.stream, false);
    ASSERT_TRUE(r.tool_choice.has_value());
    EXPECT_EQ(std::get<ToolChoiceObject>(r.tool_choice->value).function.name, "ls");
    EXPECT_EQ(r.stop, (std::vector<std::string>{"\n", "END"}));
    EXPECT_FALSE(r.tools.has_value());
}

// What clients of the protocol send today: every form is accepted and read as far as the
// pipeline needs it.
TEST(DecodeRequest, AcceptsEveryFormOfTheProtocol) {
    // Filled by the decoder with byte offsets into the source text, so it is of use only together
    // with the very string that was decoded.
    RequestLayout layout;
    const std::string json = R"({"model":"m","messages":[
        {"role":"developer","content":"be brief"},
        {"role":"user","content":[{"type":"text","text":"hi"},{ "type" : "input_audio", "input_audio":{"data":"AA"} },
                                  {"file":{"file_id":"f"},"type":"file"}]},
        {"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"custom","custom":{"name":"g"}}],"refusal":null},
        {"role":"function","name":"f","content":"x"},
        {"role":"assistant"}],
        "stop":"END","tools":[{"type":"function","function":{"name":"f"}},{"type":"custom","custom":{}}],
        "tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto"}}})";
    const auto got = decode_request(json, &layout);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    const ChatCompletionRequest& r = *got;
    ASSERT_EQ(r.messages.size(), 5u);
    EXPECT_EQ(r.messages[0].role, MessageRole::Developer);
    EXPECT_EQ(r.messages[3].role, MessageRole::Function);
    const auto& parts = *r.messages[1].content.parts();
    ASSERT_EQ(parts.size(), 3u);
    // A part of a type the decoder doesn't model is kept as its exact source text, including the
    // spaces inside the braces, and not written out anew.
    EXPECT_EQ(parts[1],
              ContentPart::make_other(R"({ "type" : "input_audio", "input_audio":{"data":"AA"} })"));
    EXPECT_EQ(parts[2], ContentPart::make_other(R"({"file":{"file_id":"f"},"type":"file"})"));
    // Of the three parts only the text part contributes; the audio and file parts add nothing.
    EXPECT_EQ(r.messages[1].content.text_content(), "hi");
    // A null content and an absent one both read as none. The layout checks below show where the
    // two still differ.
    EXPECT_TRUE(r.messages[2].content.is_none());
    EXPECT_FALSE((*r.messages[2].tool_calls)[0].function.has_value());
    EXPECT_TRUE(r.messages[4].content.is_none());
    // A single string is accepted for "stop" and becomes a list of one.
    EXPECT_EQ(r.stop, (std::vector<std::string>{"END"}));
    ASSERT_EQ(r.tools->size(), 2u);
    EXPECT_FALSE((*r.tools)[0].function->description.has_value());
    EXPECT_FALSE((*r.tools)[1].function.has_value());
    // An object that isn't the plain function choice is held as a generic JSON value, not as a
    // ToolChoiceObject.
    EXPECT_TRUE(std::holds_alternative<JsonValue>(r.tool_choice->value));

    // The layout points at each value's first byte; a message without content has none.
    EXPECT_EQ(json.substr(layout.model, 3), R"("m")");
    // There is one entry for each message, including the last, which has no content, so an index
    // into the messages also fits here.
    ASSERT_EQ(layout.contents.size(), 5u);
    EXPECT_EQ(json.substr(layout.contents[0], 10), R"("be brief")");
    EXPECT_EQ(json[layout.contents[1]], '[');
    // A written null does occupy a place in the text and so has an offset, unlike the missing
    // content of the last message.
    EXPECT_EQ(json.substr(layout.contents[2], 4), "null");
    EXPECT_EQ(layout.contents[4], RequestLayout::NONE);
}

TEST(DecodeRequest, FloatsAreTheNearestSinglePrecisionValue) {
    struct Case {
        std::string_view number;
        float expected;
    };
    // 16777217 is 2^24 + 1. Floats are 2 apart from 2^24 on, so it is a tie that goes to the even
    // neighbour 16777216. The long fraction is one unit in its last digit below the midpoint
    // 1.000000178813934326171875 and has to round down. Too small a number becomes zero, while one
    // too large, such as 1e39, is refused.
    const Case cases[] = {
        {"0.1", 0.1f},
        {"1", 1.0f},
        {"-2", -2.0f},
        {"16777217", 16777216.0f},  // an integer between two floats
        {"1e-50", 0.0f},            // below the smallest float: zero, as the C library reads it
        {"1e-45", 1e-45f},          // a subnormal
        // Just below the midpoint of two floats; a detour through double lands on the midpoint
        // and rounds to the even neighbour, the wrong one.
        {"1.000000178813934326171874", 1.00000011920928955078125f},
        {"3.4028235e38", 3.4028235e38f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        const auto got =
            decode_request(R"({"model":"m","messages":[],"temperature":)" + std::string(c.number) + "}");
        ASSERT_TRUE(got.has_value()) << got.error().display();
        // The comparison is exact on purpose. A tolerant one such as EXPECT_FLOAT_EQ accepts
        // values a few steps away and would let the wrong neighbour pass. An empty temperature
        // fails here too.
        EXPECT_EQ(got->temperature, c.expected);
    }
}

TEST(DecodeContentPart, ReportsThePartsOwnFaults) {
    // Inside a request these faults all collapse into "data did not match any variant of untagged
    // enum MessageContent"; decoding the part alone brings out the precise text and path. The type
    // decides which members are needed, so a part of type "text" that carries a valid image_url
    // still lacks its text.
    const struct {
        std::string_view json;
        std::string_view path;
        std::string_view message;
    } rows[] = {
        {R"({"text":"x"})", "", "missing field `type`"},
        {R"({"type":"text"})", "", "missing field `text`"},
        {R"({"image_url":{"url":"u"},"type":"text"})", "", "missing field `text`"},
        {R"({"type":"image_url","image_url":"u"})", "image_url",
         "invalid type: string \"u\", expected struct ImageUrl"},
        {R"({"type":"image_url","image_url":{}})", "image_url", "missing field `url`"},
        {R"({"type":"text","text":"a","type":"text"})", "type", "duplicate field `type`"},
        {R"({"text":"a","type":"text","text":"b"})", "text", "duplicate field `text`"},
        {R"([{"type":"text","text":"a"}])", "",
         "invalid type: sequence, expected internally tagged enum ContentPart"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        const auto got = decode_content_part(row.json);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, Kind::Data);
        EXPECT_EQ(got.error().path, row.path);
        EXPECT_EQ(text_of(got.error()), row.message);
    }
    // The type comes last here, after a "text" of 7. That member can't be judged until the type is
    // known, and then it turns out not to matter.
    const auto late_tag = decode_content_part(R"({"image_url":{"url":"u"},"text":7,"type":"image_url"})");
    ASSERT_TRUE(late_tag.has_value()) << late_tag.error().display();
    EXPECT_EQ(*late_tag, ContentPart::make_image(ImageUrl{"u", {}}));
}

TEST(DecodeResponse, EveryFieldIsRequired) {
    const std::string ok = R"({"id":"r1","object":"chat.completion","created":1700000000,"model":"m",
        "choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],
        "usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
    const auto good = decode_response(ok);
    ASSERT_TRUE(good.has_value()) << good.error().display();
    EXPECT_EQ(good->created, 1700000000u);
    // at() throws on an empty list, so a decoder that loses the choices fails the test without
    // reading out of bounds.
    EXPECT_EQ(good->choices.at(0).message.content.text_content(), "hi");
    EXPECT_EQ(good->usage.total_tokens, 3u);

    // Several rows end in an empty "usage", which is a fault as well, yet the one expected is the
    // earlier one: the first fault in document order is reported. A response is also stricter than
    // a request, since a null content is accepted in a request message and refused here.
    const Row rows[] = {
        {R"({"id":"r","object":"o","created":1,"model":"m","choices":[]})", "", "missing field `usage`"},
        {R"({"id":"r","object":"o","created":1,"model":"m","usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})",
         "", "missing field `choices`"},
        {R"({"id":"r","object":"o","created":-1,"model":"m","choices":[],"usage":{}})", "created",
         "invalid value: integer `-1`, expected u64"},
        {R"({"id":"r","object":"o","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"x"},"finish_reason":null}],"usage":{}})",
         "choices[0].finish_reason", "invalid type: null, expected a string"},
        {R"({"id":"r","object":"o","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":null},"finish_reason":"stop"}],"usage":{}})",
         "choices[0].message.content", "data did not match any variant of untagged enum MessageContent"},
        {R"({"id":"r","object":"o","created":1,"model":"m","choices":[7],"usage":{}})", "choices[0]",
         "invalid type: integer `7`, expected struct ChatCompletionChoice"},
        {R"({"id":"r","object":"o","created":1,"model":"m","choices":[],"usage":[]})", "usage",
         "invalid type: sequence, expected struct Usage"},
        {R"({"id":"r","object":"o","created":1,"model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})",
         "usage", "missing field `total_tokens`"},
        {R"(["r"])", "", "invalid type: sequence, expected struct ChatCompletionResponse"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        const auto got = decode_response(row.json);
        // The shared helper takes a request result, so its checks are repeated for responses. Here
        // a fatal failure leaves the whole test and the later rows don't run.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, Kind::Data);
        EXPECT_EQ(got.error().path, row.path);
        EXPECT_EQ(text_of(got.error()), row.message);
    }
}

TEST(DecodeValue, ReadsAnyOneValue) {
    struct Case {
        std::string_view json;
        JsonValue expected;
    };
    // Integers take the narrowest fit in order: signed 64 bits, then unsigned, then double. So
    // 18446744073709551615 stays exact as unsigned, and one more, 2^64, becomes a double, as does
    // the value one below the smallest signed integer. A number written as 2.0 is a double from
    // the start. When a key is repeated the last value wins, so "b" ends as 2.
    const Case cases[] = {
        {" 5 ", JsonValue{std::int64_t{5}}},
        {"-9223372036854775808", JsonValue{std::int64_t{INT64_MIN}}},
        {"18446744073709551615", JsonValue{std::uint64_t{UINT64_MAX}}},
        {"18446744073709551616", JsonValue{18446744073709551616.0}},
        {"2.0", JsonValue{2.0}},
        {"12345678901234567890.5", JsonValue{12345678901234567890.5}},  // many significant digits
        {"1e23", JsonValue{1e23}},  // halfway between two doubles in its shortest form
        {"0.30000000000000004", JsonValue{0.30000000000000004}},
        {"4.9e-324", JsonValue{4.9e-324}},  // the smallest subnormal
        {"1e-400", JsonValue{0.0}},         // below it: zero, as the C library reads it
        {"-1.7976931348623157e308", JsonValue{-1.7976931348623157e308}},
        {"-9223372036854775809", JsonValue{-9223372036854775809.0}},
        {"\"a\\u00e9\\ud83d\\ude00\"", JsonValue{std::string("a\u00e9\U0001F600")}},
        {"\ttrue\n", JsonValue{true}},
        {"null", JsonValue{}},
        {R"({"b":1,"a":{"d":[],"c":null},"b":2})",
         JsonValue{JsonValue::Object{
             {"a", JsonValue{JsonValue::Object{{"c", JsonValue{}}, {"d", JsonValue{JsonValue::Array{}}}}}},
             {"b", JsonValue{std::int64_t{2}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto got = decode_value(c.json);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(*got, c.expected);
    }
    // Several of these begin with a complete value, such as "5 6" or "true}". The decoder must go
    // on past the value and refuse anything but white space after it.
    for (std::string_view bad : {"5 6", "\"x\" y", "nul", " null` ", "true}", "{\"a\":\"b\":]}", "[1,]", "",
                                 "{\"a\"}", "01", "- 1"}) {
        SCOPED_TRACE(bad);
        const auto got = decode_value(bad);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, Kind::Syntax);
    }
}

// Reading only some members of a document accepts and refuses exactly what reading all of it
// does, with the same fault, and finds each member as the whole tree holds it.
TEST(DecodeMembers, ChecksAsTheWholeDocumentAndKeepsTheLastOfARepeatedName) {
    // The order matters: the results come back in the order of these names, so slot 0 is "a" and
    // slot 1 is "c".
    constexpr std::array<std::string_view, 2> names = {"a", "c"};
    for (std::string_view json : {R"({"a":1,"b":[true,{"x":null}],"a":"two"})", R"( {"c":{"d":2.5}} )",
                                  R"({"b":1e999,"a":1})", R"({"a":1,"b":"\ud800"})", R"({"a":1} x)",
                                  R"({"a":1,,"c":2})", R"([{"a":1}])", R"("a")", "{}", "", "nul"}) {
        SCOPED_TRACE(json);
        const auto whole = decode_value(json);
        // The full decoder serves as the reference, so no expected results are written out. "b" is
        // never asked for, which makes the documents with a doubtful "b" show that skipped members
        // get the same checks.
        const auto some = decode_members(json, names);
        ASSERT_EQ(some.has_value(), whole.has_value());
        if (!whole) {
            // display() covers path, text and position but not the kind, which is therefore
            // compared separately.
            EXPECT_EQ(some.error().display(), whole.error().display());
            EXPECT_EQ(some.error().kind, whole.error().kind);
            continue;
        }
        // Each requested name has a slot even when the document lacks it, so "{}" still gives two,
        // both empty.
        ASSERT_EQ(some->size(), names.size());
        // Null when the document is an array or a string. Then both names are expected to be
        // absent: the "a" in [{"a":1}] lies one level down and doesn't count.
        const auto* object = std::get_if<JsonValue::Object>(&whole->value);
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::optional<JsonValue> expected;
            if (object != nullptr) {
                for (const auto& [key, value] : *object)
                    if (key == names[i]) expected = value;
            }
            EXPECT_EQ((*some)[i], expected) << names[i];
        }
    }
    // Pins the repeated name to a fixed value, since the loop above would also pass if both
    // decoders kept the first one.
    EXPECT_EQ(decode_members(R"({"a":1,"a":"two"})", names).value()[0], JsonValue{std::string("two")});
}

}  // namespace
}  // namespace gatrix::types
