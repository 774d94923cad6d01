// Arbitrary bytes into the request decoder. Checks, beyond "no crash":
// - a text that decodes is JSON by the strict syntax check (the decoder accepted nothing the
//   grammar refuses), and a refused text is a Syntax error exactly when the check finds a fault;
// - a decoded request re-encodes to JSON that decodes to an equal request, and encoding that
//   again gives the same bytes;
// - replacing every message content in the client's text by its own encoding (what the server
//   does to the contents it shortens) gives a text that decodes to an equal request;
// - the same for free JSON through decode_value / encode_value.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/json.hpp"
#include "types/json_span.hpp"
#include "types/json_syntax.hpp"

using namespace gatrix::types;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_error(std::string_view text, const DecodeError& error) {
    const bool malformed = detail::find_syntax_fault(text).has_value();
    check(malformed == (error.kind == DecodeError::Kind::Syntax));
    check(error.line >= 1 && error.column >= 1);
    check(error.message.ends_with(" at line " + std::to_string(error.line) + " column " +
                                  std::to_string(error.column)));
}

void splice_round_trip(std::string_view text, const ChatCompletionRequest& request,
                       const RequestLayout& layout) {
    check(layout.contents.size() == request.messages.size());
    check(layout.model < text.size() && text[layout.model] == '"');
    std::vector<ValueEdit> edits;
    for (std::size_t i = 0; i < layout.contents.size(); ++i) {
        if (layout.contents[i] == RequestLayout::NONE) continue;
        ValueEdit& edit = edits.emplace_back();
        edit.at = layout.contents[i];
        encode_content(edit.replacement, request.messages[i].content);
    }
    const auto spliced = decode_request(replace_values(text, edits));
    check(spliced.has_value());
    check(*spliced == request);
}

void request_round_trip(std::string_view text) {
    RequestLayout layout;
    const auto first = decode_request(text, &layout);
    if (!first) {
        check_error(text, first.error());
        return;
    }
    check(!detail::find_syntax_fault(text).has_value());
    splice_round_trip(text, *first, layout);
    const std::string json = encode_request(*first);
    const auto second = decode_request(json);
    check(second.has_value());
    check(*second == *first);
    check(encode_request(*second) == json);
}

void value_round_trip(std::string_view text) {
    const auto first = decode_value(text);
    if (!first) {
        check_error(text, first.error());
        return;
    }
    check(!detail::find_syntax_fault(text).has_value());
    std::string json;
    encode_value(json, *first);
    const auto second = decode_value(json);
    check(second.has_value());
    check(*second == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    request_round_trip(text);
    value_round_trip(text);
    return 0;
}
