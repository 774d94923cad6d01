/*
 * Tests the adapter between the Responses API and the neutral exchange that the server's generic
 * handler works on. On the way in, a body is decoded into messages, flags and text positions, or
 * refused with an error in the API's JSON shape; the positions later let single texts be replaced
 * while the rest of the body stays as the client wrote it. On the way out, the adapter writes
 * local answers, whole or as an event stream, and errors. One table of request forms feeds both
 * the decoding test and the offset test. The last tests run the adapter through handle_exchange,
 * with a fake upstream and with one that cannot be reached.
 */
#include "server/responses_adapter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter_test_support.hpp"
#include "server/exchange_handler.hpp"
#include "server_test_support.hpp"
#include "types/json.hpp"
#include "types/json_escape.hpp"

namespace gatrix::server {
namespace {

using namespace testing;

// Must stay above `protocol`, which is built from it: globals of one source file are initialised
// from top to bottom.
const ProtocolAdapter& adapter = responses_adapter();
const Protocol protocol{adapter, "/v1/responses"};

// A row holds a name, the body, the expected messages in short notation, the flags, whether a
// stream is asked for, and a piece of raw JSON. In the notation `T(...)` is content given as one
// string, `P[...]` a list of parts, `t(...)` a text part, `o` any other part, `-` a message
// without readable content, `#` the call id, and `*` a text that may be edited. So
// `{"role":"user","content":"q1"}` becomes `user:T*(q1)`, and a custom tool's output becomes
// `tool#c:T(Done!)`, without the star.
const std::vector<Form>& forms() {
    // The raw JSON closing a row is the content of the last user message just as the body spells
    // it, quotes and escapes included, when that content is a plain string. It is empty when there
    // is no user message or the last one holds parts or nothing readable: the row with `q1`
    // followed by a list of parts expects an empty string, not `"q1"`.
    static const std::vector<Form> table = {
        {"a string input",
         R"({"model":"gpt-x","input":"hi there"})",
         "user:T*(hi there)",
         {},
         false,
         R"("hi there")"},
        {"escapes in the input, instructions placed first though they come last",
         R"({"model":"m","input":"a\nb \u00e9 \"q\"","stream":true,"instructions":"be brief"})",
         "system:T(be brief) | user:T*(a\nb \xc3\xa9 \"q\")",
         {},
         true,
         R"("a\nb \u00e9 \"q\"")"},
        {"no input at all (a stored prompt), null instructions",
         R"({"model":"m","prompt":{"id":"pmpt_1"},"instructions":null})",
         "",
         {},
         false,
         ""},
        {"message items of every role, with and without type",
         R"({"model":"m","input":[{"role":"developer","content":"rules"},)"
         R"({"type":"message","role":"system","content":[{"type":"input_text","text":"sys"}]},)"
         R"({"role":"user","content":"q1"},)"
         R"({"type":"message","role":"assistant","id":"msg_1","status":"completed","content":[)"
         R"({"type":"output_text","text":"a1","annotations":[]},{"type":"refusal","refusal":"no"}]},)"
         R"({"role":"user","content":[{"type":"input_text","text":"q2"},)"
         R"({"type":"input_image","image_url":"data:image/png;base64,AAAA","detail":"auto"},)"
         R"({"type":"input_file","file_id":"file_1"},{"text":"t","type":"input_text"}]}]})",
         "developer:T(rules) | system:P[t(sys)] | user:T*(q1) | assistant:P[t(a1),o] | "
         "user:P[t*(q2),o,o,t*(t)]",
         {},
         false,
         ""},
        {"a function-calling loop, reasoning with encrypted content",
         R"({"model":"m","store":false,"include":["reasoning.encrypted_content"],)"
         R"("tools":[{"type":"function","name":"shell","parameters":{"type":"object"},"strict":false}],)"
         R"("input":[{"role":"user","content":[{"type":"input_text","text":"list files"}]},)"
         R"({"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"gAAAA=="},)"
         R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"shell","arguments":"{\"cmd\":\"ls\"}"},)"
         R"({"type":"function_call_output","call_id":"call_1","output":"a.txt\nb.txt"},)"
         R"({"output":[{"type":"input_text","text":"line"},{"type":"input_image","image_url":"x"}],)"
         R"("type":"function_call_output","call_id":"call_2"}]})",
         "user:P[t*(list files)] | assistant:- | assistant:- | tool#call_1:T*(a.txt\nb.txt) | "
         "tool#call_2:P[t*(line),o]",
         {.offers_tools = true, .tool_turns = true},
         false,
         ""},
        {"custom tools: their output is never edited",
         R"({"model":"m","input":[{"role":"user","content":"patch it"},)"
         R"({"type":"custom_tool_call","call_id":"c","name":"apply_patch","input":"*** Begin Patch"},)"
         R"({"type":"custom_tool_call_output","call_id":"c","output":"Done!"}]})",
         "user:T*(patch it) | assistant:- | tool#c:T(Done!)",
         {.tool_turns = true},
         false,
         R"("patch it")"},
        {"built-in tool calls and their outputs, MCP items",
         R"({"model":"m","input":[{"role":"user","content":"run"},)"
         R"({"type":"local_shell_call","id":"l","call_id":"ls","action":{"type":"exec","command":["ls"]},)"
         R"("status":"completed"},{"type":"local_shell_call_output","id":"ls","output":"ok"},)"
         R"({"type":"computer_call_output","call_id":"cc","output":{"type":"computer_screenshot"}},)"
         R"({"type":"mcp_list_tools","id":"ml","server_label":"s","tools":[]}]})",
         "user:T*(run) | assistant:- | tool:T(ok) | tool#cc:- | assistant:-",
         {.tool_turns = true},
         false,
         R"("run")"},
        {"a stored conversation continued: the model has spoken before",
         R"({"model":"m","previous_response_id":"resp_1","input":[{"role":"user","content":"and then?"}]})",
         "assistant:- | user:T*(and then?)",
         {},
         false,
         R"("and then?")"},
        {"a conversation object, an item reference",
         R"({"model":"m","conversation":{"id":"conv_1"},"input":[{"type":"item_reference","id":"msg_0"},)"
         R"({"role":"user","content":"go on"}]})",
         "assistant:- | assistant:- | user:T*(go on)",
         {},
         false,
         R"("go on")"},
        {"null conversation links link nothing",
         R"({"model":"m","previous_response_id":null,"conversation":null,"input":"hi"})",
         "user:T*(hi)",
         {},
         false,
         R"("hi")"},
        {"items and parts of unknown types and forms are kept",
         R"({"model":"m","input":[{"type":"future_item","x":[1,2]},{"role":"critic","content":"no"},)"
         R"({"type":"message","content":"no role"},{"type":7,"role":"user","content":"typed oddly"},)"
         R"({"role":"user","content":[{"type":"future_part"},"bare",{"text":"no type"},)"
         R"({"type":"input_text","text":5},{"type":"output_text","text":"not the user's kind"}]}]})",
         "user:P[o,o,o,o,o]",
         {},
         false,
         ""},
        {"contents of no known form",
         R"({"model":"m","input":[{"role":"user"},{"role":"user","content":null},{"role":"assistant","content":3}]})",
         "user:- | user:- | assistant:-",
         {},
         false,
         ""},
        {"structured output: json_schema",
         R"({"model":"m","input":"x","text":{"format":{"type":"json_schema","name":"n","schema":{},"strict":true}}})",
         "user:T*(x)",
         {.structured_output = true},
         false,
         R"("x")"},
        {"structured output: json_object, and a format of no known form",
         R"({"model":"m","input":[],"text":{"verbosity":"low","format":{"type":"json_object"}}})",
         "",
         {.structured_output = true},
         false,
         ""},
        {"structured output: a format that is no object",
         R"({"model":"m","input":[],"text":{"format":"json"}})",
         "",
         {.structured_output = true},
         false,
         ""},
        {"no structured output: a text format",
         R"({"model":"m","input":[],"text":{"format":{"type":"text"}}})",
         "",
         {},
         false,
         ""},
        {"no structured output: null format",
         R"({"model":"m","input":[],"text":{"format":null}})",
         "",
         {},
         false,
         ""},
        {"no structured output: verbosity alone",
         R"({"model":"m","text":{"verbosity":"high"}})",
         "",
         {},
         false,
         ""},
        {"no tools: an empty list; a stream of another type is no stream",
         R"({"model":"m","tools":[],"input":[],"stream":"yes"})",
         "",
         {},
         false,
         ""},
        {"no tools: null", R"({"model":"m","tools":null,"stream":false})", "", {}, false, ""},
        {"tools of any type count",
         R"({"model":"m","tools":[{"type":"web_search"}],"tool_choice":"auto","input":"find it"})",
         "user:T*(find it)",
         {.offers_tools = true},
         false,
         R"("find it")"},
        {"every other member passes",
         R"({"model":"m","reasoning":{"effort":"high","summary":"auto"},"store":true,"metadata":{"k":"v"},)"
         R"("parallel_tool_calls":false,"max_output_tokens":100,"truncation":"auto","prompt_cache_key":"p",)"
         R"("input":[{"role":"user","content":"hi","extra":{"k":[true,null]}}]})",
         "user:T*(hi)",
         {},
         false,
         R"("hi")"},
    };
    return table;
}

// The rows fix which items become messages. Instructions come first as a system message wherever
// they stand in the body, and a non-null `previous_response_id` or `conversation` puts an
// `assistant:-` in front, because the model has already spoken. Reasoning, tool calls and item
// references also count as `assistant:-`. Items of unknown type, with an unknown role or with no
// role give no message and no refusal, while an unknown part inside a known message keeps its
// place as `o`, so later part indexes do not shift.
TEST(ResponsesAdapter, DecodesEveryRequestFormIntoNeutralMessages) {
    expect_forms_decoded(forms(), protocol.decoder());
}

TEST(ResponsesAdapter, EveryOffsetReplacesExactlyItsText) {
    expect_every_offset_replaces_its_text(forms(), TextOrder::Body, protocol.decoder());
}

// Edits are aimed at five messages, of which two may be edited. The edits to the instructions, the
// assistant's answer and the custom tool output must vanish without disturbing the other two.
TEST(ResponsesAdapter, EditsOfTextsNeverEditedAreDropped) {
    // Kept as one string and used in both the input and the expected body, so the test fails if a
    // single byte of this item changes.
    const std::string reasoning = R"({"type":"reasoning","id":"rs","summary":[],"encrypted_content":"gAAA"})";
    const std::string body =
        R"({"model":"m","instructions":"sys","input":[{"role":"user","content":"first"},)" + reasoning +
        R"(,{"role":"assistant","content":[{"type":"output_text","text":"answer"}]},)"
        R"({"type":"custom_tool_call_output","call_id":"c","output":"raw"},)"
        R"({"role":"user","content":[{"type":"input_text","text":"long paste"}]}]})";
    const Exchange exchange = protocol.decode_ok(body);
    // The edits below address messages by their place in this list, so a different decoding has to
    // stop the test here. The reasoning item counts as message 2, which makes the answer 3, the
    // tool output 4 and the last user message 5.
    ASSERT_EQ(describe(exchange),
              "system:T(sys) | user:T*(first) | assistant:- | assistant:P[t(answer)] | tool#c:T(raw) | "
              "user:P[t*(long paste)]");
    // Each edit is message index, part index, new text. `FIRST` is as long as the text it
    // replaces, while `short` is five bytes shorter than `long paste`, so the end of the body has
    // to move up.
    const std::string spliced = spliced_body(
        body, exchange, {{0, 0, "no"}, {1, 0, "FIRST"}, {3, 0, "no"}, {4, 0, "no"}, {5, 0, "short"}});
    EXPECT_EQ(spliced, R"({"model":"m","instructions":"sys","input":[{"role":"user","content":"FIRST"},)" +
                           reasoning +
                           R"(,{"role":"assistant","content":[{"type":"output_text","text":"answer"}]},)"
                           R"({"type":"custom_tool_call_output","call_id":"c","output":"raw"},)"
                           R"({"role":"user","content":[{"type":"input_text","text":"short"}]}]})");
}

// One body that must be refused and the answer expected for it. The message is given without its
// opening words, which the test picks by status.
struct Refused {
    const char* body;
    unsigned status;
    const char* message;  // the error's message
    const char* param;    // its param, "" for null
};

// Text that is not JSON gives 400, and JSON of the wrong shape gives 422. Columns count from 1 and
// point at the start of the offending value: in `{"model":7,"input":"x"}` the 7 is the tenth byte.
// For a repeated member it is the second value, so `"b"` in the two-input row is reported at
// column 34. A missing member has no value to point at, and column 1 is the opening brace of the
// object.
TEST(ResponsesAdapter, RefusesWhatLeavesNoRequestInTheApisErrorShape) {
    // The same opening words as in the plain-text refusals of the chat endpoint; here they go
    // inside a JSON message.
    const std::string syntax = "Failed to parse the request body as JSON: ";
    const std::string shape = "Failed to deserialize the JSON body into the target type: ";
    const Refused cases[] = {
        {"not json", 400, "expected ident at line 1 column 1", ""},
        {"", 400, "EOF while parsing a value at line 1 column 1", ""},
        {R"({"model":"m","input":tru})", 400, "input: expected ident at line 1 column 22", "input"},
        {R"({"model":"m","input":"x"} x)", 400, "trailing characters at line 1 column 27", ""},
        {R"([{"model":"m"}])", 422,
         "invalid type: sequence, expected a Responses request object at line 1 column 1", ""},
        {R"({"input":"x"})", 422, "missing field `model` at line 1 column 1", ""},
        {R"({"model":7,"input":"x"})", 422,
         "model: invalid type: integer `7`, expected a string at line 1 column 10", "model"},
        {R"({"model":"m","input":{"role":"user"}})", 422,
         "input: invalid type: map, expected a string or a list of input items at line 1 column 22", "input"},
        {R"({"model":"m","input":null})", 422,
         "input: invalid type: null, expected a string or a list of input items at line 1 column 22",
         "input"},
        {R"({"model":"m","input":["hi"]})", 422,
         "input[0]: invalid type: string \"hi\", expected an input item object at line 1 column 23",
         "input[0]"},
        {R"({"model":"m","model":"n"})", 422, "model: duplicate field `model` at line 1 column 22", "model"},
        {R"({"model":"m","input":"a","input":"b"})", 422,
         "input: duplicate field `input` at line 1 column 34", "input"},
        {R"({"model":"m","instructions":"a","instructions":"b"})", 422,
         "instructions: duplicate field `instructions` at line 1 column 48", "instructions"},
        {R"({"model":"m","input":[{"role":"user","role":"user"}]})", 422,
         "input[0].role: duplicate field `role` at line 1 column 45", "input[0].role"},
        {R"({"model":"m","input":[{"type":"function_call_output","output":"a","output":"b"}]})", 422,
         "input[0].output: duplicate field `output` at line 1 column 76", "input[0].output"},
        {R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":"a","text":"b"}]}]})",
         422, "input[0].content[0].text: duplicate field `text` at line 1 column 88",
         "input[0].content[0].text"},
        {R"({"model":"m","text":{"format":{"type":"text","type":"json_object"}}})", 422,
         "text.format.type: duplicate field `type` at line 1 column 53", "text.format.type"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.body);
        auto refused = adapter.decode(protocol.post(c.body));
        ASSERT_FALSE(refused.has_value());
        const http::Response& response = refused.error();
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(header_value(response.headers, "content-type"), "application/json");
        // The body is compared as a whole string, so the order of the members (code, message,
        // param, type) and the absence of spaces are part of what is checked.
        std::string want = R"({"error":{"code":null,"message":)";
        // The helper adds the surrounding quotes and escapes the ones inside, as in the message
        // about `"hi"`. The parentheses matter: `+` binds tighter than `?:`, so without them a 400
        // would be expected to carry the opening words alone.
        types::append_json_string(want, (c.status == 400 ? syntax : shape) + c.message);
        want += R"(,"param":)";
        // A fault without a path, such as trailing characters, is written as a bare null and not
        // as an empty string.
        if (*c.param == '\0')
            want += "null";
        else
            types::append_json_string(want, c.param);
        want += R"(,"type":"invalid_request_error"}})";
        EXPECT_EQ(response.body, want);
    }
}

// Both refusals happen before the body is parsed, so there is no path to report and `param` is
// null.
TEST(ResponsesAdapter, RefusesOtherMediaTypesAndOversizedBodiesInTheSameShape) {
    // The second argument of post sets the headers, and an empty list leaves the request without a
    // content type. The body is valid, so the missing type is the sole reason for the 415.
    auto no_type = adapter.decode(protocol.post(R"({"model":"m","input":"x"})", {}));
    ASSERT_FALSE(no_type.has_value());
    EXPECT_EQ(no_type.error().status, 415u);
    EXPECT_EQ(no_type.error().body,
              R"({"error":{"code":null,"message":"Expected request with `Content-Type: application/json`",)"
              R"("param":null,"type":"invalid_request_error"}})");

    // An empty body would be a 400 by itself; the 413 shows that the size flag is checked first.
    http::Request large = protocol.post("");
    large.body_too_large = true;
    auto too_large = adapter.decode(large);
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().status, 413u);
    EXPECT_EQ(too_large.error().body,
              R"({"error":{"code":null,"message":"Failed to buffer the request body",)"
              R"("param":null,"type":"invalid_request_error"}})");

    // The counterpart to the first case: the same body passes once the type is there, with a
    // charset behind it.
    EXPECT_TRUE(adapter
                    .decode(protocol.post(R"({"model":"m","input":"x"})",
                                          {{"Content-Type", "application/json; charset=utf-8"}}))
                    .has_value());
}

// Errors raised by the program put their own code in `code`, where refusals from decoding have
// null. The text for the kind of error comes before the given one, as in `Timeout error: no answer
// in 5 s`. The `type` goes with the status: 502 and 504 are a `server_error`, 400 is an
// `invalid_request_error`.
TEST(ResponsesAdapter, ErrorsCarryTheProgramsCodeInTheApisShape) {
    const http::Response failed = adapter.error_response(Error::upstream("Failed to call upstream: refused"));
    EXPECT_EQ(failed.status, 502u);
    EXPECT_EQ(header_value(failed.headers, "content-type"), "application/json");
    EXPECT_EQ(failed.body,
              R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"
              R"(refused","param":null,"type":"server_error"}})");
    const http::Response timed_out = adapter.error_response(Error::timeout("no answer in 5 s"));
    EXPECT_EQ(timed_out.status, 504u);
    EXPECT_EQ(timed_out.body,
              R"({"error":{"code":"TIMEOUT_ERROR","message":"Timeout error: no answer in 5 s",)"
              R"("param":null,"type":"server_error"}})");
    const http::Response invalid = adapter.error_response(Error::invalid_request("bad"));
    EXPECT_EQ(invalid.status, 400u);
    // Just the tail is compared, so this case fixes the type and the null param but not the code
    // or the message.
    EXPECT_TRUE(invalid.body.ends_with(R"("param":null,"type":"invalid_request_error"}})")) << invalid.body;
}

// Used twice: as the complete body of a plain local answer and, nested, in the last event of a
// streamed one, so the two forms cannot drift apart. `created_at` and `model` are the values the
// test passes in, and the total of 15 is the sum of 10 input and 5 output tokens. The backslashes
// belong to the JSON, since the literal is raw.
const std::string RESPONSE_COMPLETED =
    R"({"created_at":1700000000,"error":null,"id":"gatrix-local","incomplete_details":null,"model":"local-m",)"
    R"("object":"response","output":[{"content":[{"annotations":[],"text":"say \"hi\"\n","type":"output_text"}],)"
    R"("id":"gatrix-local-msg","role":"assistant","status":"completed","type":"message"}],"status":"completed",)"
    R"("usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":0},"output_tokens":5,)"
    R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":15}})";
// The same answer before any text exists, with an empty output list and null usage. The first two
// events of the stream carry it.
const std::string RESPONSE_IN_PROGRESS =
    R"({"created_at":1700000000,"error":null,"id":"gatrix-local","incomplete_details":null,"model":"local-m",)"
    R"("object":"response","output":[],"status":"in_progress","usage":null})";

// The stream is compared byte for byte. It has nine events with sequence numbers 0 to 8: two for
// the response, two that open the item and its part, one delta with the whole text, three that
// close text, part and item, and the completed response. Each event names its type twice, in the
// `event:` line and in the data, and ends with a blank line.
TEST(ResponsesAdapter, LocalAnswersInTheApisShape) {
    const Exchange exchange = protocol.decode_ok(R"({"model":"gpt-x","input":"ls"})");
    // The answer names the model passed in, `local-m`, and not the `gpt-x` the client asked for.
    EXPECT_EQ(adapter.local_answer("say \"hi\"\n", "local-m", 1700000000, exchange, ""), RESPONSE_COMPLETED);
    // Shared by three events. The delta event cannot use it, because its members are sorted and
    // `delta` falls between these two.
    const std::string place = R"("content_index":0,"item_id":"gatrix-local-msg")";
    // Raw and ordinary literals alternate for a reason: the line breaks between events must be
    // real newlines, which take an ordinary literal, while the `\n` inside the JSON text must stay
    // a backslash and an n.
    EXPECT_EQ(
        adapter.local_answer_stream("say \"hi\"\n", "local-m", 1700000000, exchange, ""),
        "event: response.created\n"
        "data: {\"response\":" +
            RESPONSE_IN_PROGRESS +
            R"(,"sequence_number":0,"type":"response.created"})"
            "\n\n"
            "event: response.in_progress\n"
            "data: {\"response\":" +
            RESPONSE_IN_PROGRESS +
            R"(,"sequence_number":1,"type":"response.in_progress"})"
            "\n\n"
            "event: response.output_item.added\n"
            R"(data: {"item":{"content":[],"id":"gatrix-local-msg","role":"assistant","status":"in_progress",)"
            R"("type":"message"},"output_index":0,"sequence_number":2,"type":"response.output_item.added"})"
            "\n\n"
            "event: response.content_part.added\n"
            "data: {" +
            place +
            R"(,"output_index":0,"part":{"annotations":[],"text":"","type":"output_text"},)"
            R"("sequence_number":3,"type":"response.content_part.added"})"
            "\n\n"
            "event: response.output_text.delta\n"
            R"(data: {"content_index":0,"delta":"say \"hi\"\n","item_id":"gatrix-local-msg","logprobs":[],)"
            R"("output_index":0,"sequence_number":4,"type":"response.output_text.delta"})"
            "\n\n"
            "event: response.output_text.done\n"
            "data: {" +
            place +
            R"(,"logprobs":[],"output_index":0,"sequence_number":5,"text":"say \"hi\"\n",)"
            R"("type":"response.output_text.done"})"
            "\n\n"
            "event: response.content_part.done\n"
            "data: {" +
            place +
            R"(,"output_index":0,"part":{"annotations":[],"text":"say \"hi\"\n","type":"output_text"},)"
            R"("sequence_number":6,"type":"response.content_part.done"})"
            "\n\n"
            "event: response.output_item.done\n"
            R"(data: {"item":{"content":[{"annotations":[],"text":"say \"hi\"\n","type":"output_text"}],)"
            R"("id":"gatrix-local-msg","role":"assistant","status":"completed","type":"message"},)"
            R"("output_index":0,"sequence_number":7,"type":"response.output_item.done"})"
            "\n\n"
            "event: response.completed\n"
            "data: {\"response\":" +
            RESPONSE_COMPLETED +
            R"(,"sequence_number":8,"type":"response.completed"})"
            "\n\n");
}

// The exchange is rewritten as a chat request that holds texts alone. The image beside `what is
// this` is dropped, and messages left with no text, here the reasoning item and the user message
// with just an image, disappear entirely. The roles of the remaining messages are kept, developer
// included.
TEST(ResponsesAdapter, TheLocalModelSeesTheTextsAsChatMessages) {
    const Exchange exchange = protocol.decode_ok(
        R"({"model":"gpt-x","stream":true,"instructions":"be brief","input":[)"
        R"({"role":"developer","content":[{"type":"input_text","text":"and kind"}]},)"
        R"({"role":"user","content":[{"type":"input_image","image_url":"x"},{"type":"input_text","text":"what is this"}]},)"
        R"({"role":"assistant","content":[{"type":"output_text","text":"a cat"}]},)"
        R"({"type":"reasoning","summary":[]},{"role":"user","content":[{"type":"input_image","image_url":"y"}]},)"
        R"({"type":"future_item"},{"role":"user","content":"and \"this\"?"}]})");
    // The model is the one given to the call, and `stream` is false although the client asked for
    // a stream.
    EXPECT_EQ(
        adapter.local_model_request(exchange, "", "qwen"),
        R"({"model":"qwen","messages":[{"role":"system","content":"be brief"},)"
        R"({"role":"developer","content":"and kind"},{"role":"user","content":"what is this"},)"
        R"({"role":"assistant","content":"a cat"},{"role":"user","content":"and \"this\"?"}],"stream":false})");
    // The request above is in chat form while the client expects the Responses shape, so this
    // adapter reports that the local model's reply is not relayed.
    EXPECT_FALSE(adapter.relays_local_model());
}

// The organization and content-type headers are in the input so that their absence from the output
// means something.
TEST(ResponsesAdapter, OnlyTheAuthorizationIsACredential) {
    const http::Headers client = {{"Authorization", "Bearer tok"},
                                  {"openai-organization", "org"},
                                  {"content-type", "application/json"}};
    http::Headers out;
    adapter.credential_headers(client, out);
    // Has to stop the test on a wrong size, because the next lines index the first element.
    ASSERT_EQ(out.size(), 1u);
    // The name comes out in lower case although the client wrote it with a capital.
    EXPECT_EQ(out[0].name, "authorization");
    EXPECT_EQ(out[0].value, "Bearer tok");
    EXPECT_EQ(adapter.name(), "responses");
}

// Through the generic handler: a request that may be answered locally is, in the Responses
// shape; one the model must answer goes to <upstream-url>/responses as the client wrote it.
TEST(ResponsesAdapter, AnswersLocallyOnlyWhereALocalAnswerServes) {
    // Declared before the state, so it is destroyed after it. It gives the same 200 to each
    // request, which makes a forwarded answer easy to tell from a local one.
    FakeServer upstream(upstream_answering([](const ReceivedRequest&) {
        return Script{
            {upstream_response(200, R"({"object":"response","output":[]})", "x-request-id: req_9\r\n")}};
    }));
    auto state = make_state(test_config(upstream.url("/v1")));
    struct Case {
        const char* name;
        std::string body;
        bool local;
    };
    // The rows ask the same question and differ in one circumstance each: tools on offer, an
    // earlier tool call, a demand for JSON, a stored conversation. Each of these alone must be
    // enough to send the request upstream, because a canned text would not serve there.
    const Case cases[] = {
        {"a first short shell question", R"({"model":"gpt-x","input":"list the files"})", true},
        {"the same with tools offered",
         R"({"model":"gpt-x","input":"list the files","tools":[{"type":"function","name":"shell"}]})", false},
        {"the same after a tool call",
         R"({"model":"gpt-x","input":[{"role":"user","content":"list the files"},)"
         R"({"type":"function_call","call_id":"c","name":"shell","arguments":"{}"},)"
         R"({"type":"function_call_output","call_id":"c","output":"a.txt"},{"role":"user","content":"list the files"}]})",
         false},
        {"the same asking for JSON",
         R"({"model":"gpt-x","input":"list the files","text":{"format":{"type":"json_object"}}})", false},
        {"the same in a stored conversation",
         R"({"model":"gpt-x","input":"list the files","previous_response_id":"resp_1"})", false},
    };
    // Counts the requests the upstream should have seen so far. The local row comes first, so if
    // it wrongly reached the upstream, the next row would find two requests where one is expected.
    std::size_t forwarded = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const http::Response response = run(handle_exchange(state, adapter, protocol.post(c.body)));
        EXPECT_EQ(response.status, 200u);
        if (c.local) {
            // A local answer starts with `created_at`, its first member in sorted order, while the
            // fake upstream's answer starts with `object`.
            EXPECT_TRUE(response.body.starts_with(R"({"created_at":)")) << response.body;
            EXPECT_NE(response.body.find(R"("text":"Task handled locally by GATRIX.")"), std::string::npos);
            continue;
        }
        ++forwarded;
        // The upstream's body reaches the client unchanged.
        EXPECT_EQ(response.body, R"({"object":"response","output":[]})");
        const auto seen = upstream.requests();
        ASSERT_EQ(seen.size(), forwarded);
        EXPECT_TRUE(seen.back().head.starts_with("POST /v1/responses HTTP/1.1\r\n")) << seen.back().head;
        // The body must arrive exactly as the client wrote it, not written anew from the decoded
        // exchange.
        EXPECT_EQ(seen.back().body, c.body);
    }
}

// The default test configuration leads to an upstream that does not answer, and the failure must
// reach the client as 502 in the API's own error shape, just as error_response writes it.
TEST(ResponsesAdapter, AnUnreachableUpstreamIsAServerError) {
    auto state = make_state(test_config());
    http::Response response =
        run(handle_exchange(state, adapter, protocol.post(R"({"model":"m","input":"design a schema"})")));
    EXPECT_EQ(response.status, 502u);
    // The start and the end are checked apart, leaving out the middle, where the reason for the
    // failed call stands.
    EXPECT_TRUE(response.body.starts_with(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: )"))
        << response.body;
    EXPECT_TRUE(response.body.ends_with(R"(,"param":null,"type":"server_error"}})")) << response.body;
}

}  // namespace
}  // namespace gatrix::server
