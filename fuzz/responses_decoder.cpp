// Arbitrary bytes into the Responses request decoder. Checks, beyond "no crash":
// - a text that decodes is JSON by the strict syntax check (the decoder accepted nothing the
//   grammar refuses), and a refused text is a Syntax error exactly when the check finds a fault;
// - every offset it reports (the model, each editable text, the last user text) starts a JSON
//   string, with one list of offsets per message and one offset per piece, in body order;
// - the last user text's offset is that of the last User message's plain text, when it has one;
// - replacing each editable text in the client's text by its own encoding (what the server does
//   to the texts it shortens, here without shortening) gives a text that decodes to the same
//   request, and replacing each by another text gives that text in its place and nothing else
//   changed.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "types/json_escape.hpp"
#include "types/json_span.hpp"
#include "types/json_syntax.hpp"
#include "types/responses.hpp"

using namespace gatrix::types;

namespace {

constexpr std::size_t NONE = ResponsesRequest::NONE;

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

std::string* piece_text(ChatMessage& message, std::size_t piece) {
    if (auto* text = message.content.text()) return piece == 0 ? text : nullptr;
    if (auto* parts = message.content.parts()) return piece < parts->size() ? &(*parts)[piece].text : nullptr;
    return nullptr;
}

std::size_t piece_count(const ChatMessage& message) {
    if (message.content.text() != nullptr) return 1;
    if (const auto* parts = message.content.parts()) return parts->size();
    return 0;
}

bool same_request(const ResponsesRequest& a, const ResponsesRequest& b) {
    return a.model == b.model && a.stream == b.stream && a.messages == b.messages && a.traits == b.traits &&
           a.text_at.size() == b.text_at.size() && (a.user_text_at == NONE) == (b.user_text_at == NONE);
}

// Replaces every editable text by `replace(old text)` and checks the decode of the result.
template <class Replace>
void splice_round_trip(std::string_view text, const ResponsesRequest& request, Replace replace) {
    std::vector<ValueEdit> edits;
    ResponsesRequest want = request;
    for (std::size_t m = 0; m < request.text_at.size(); ++m) {
        for (std::size_t p = 0; p < request.text_at[m].size(); ++p) {
            const std::size_t at = request.text_at[m][p];
            if (at == NONE) continue;
            std::string* wanted = piece_text(want.messages[m], p);
            check(wanted != nullptr);
            *wanted = replace(*wanted);
            ValueEdit& edit = edits.emplace_back();
            edit.at = at;
            append_json_string(edit.replacement, *wanted);
        }
    }
    const auto spliced = decode_responses_request(replace_values(text, edits));
    check(spliced.has_value());
    check(same_request(*spliced, want));
}

void request_round_trip(std::string_view text) {
    const auto decoded = decode_responses_request(text);
    if (!decoded) {
        check_error(text, decoded.error());
        return;
    }
    check(!detail::find_syntax_fault(text).has_value());
    const ResponsesRequest& request = *decoded;
    check(request.model_at < text.size() && text[request.model_at] == '"');
    check(request.text_at.size() == request.messages.size());
    std::size_t last = 0;
    std::size_t last_user = NONE;
    for (std::size_t m = 0; m < request.messages.size(); ++m) {
        check(request.text_at[m].size() == piece_count(request.messages[m]));
        for (const std::size_t at : request.text_at[m]) {
            if (at == NONE) continue;
            check(text[at] == '"' && at >= last);  // replace_values takes the edits in this order
            last = at;
        }
        if (request.messages[m].role == MessageRole::User) last_user = m;
    }
    const bool plain = last_user != NONE && request.messages[last_user].content.text() != nullptr;
    check(request.user_text_at == (plain ? request.text_at[last_user][0] : NONE));
    splice_round_trip(text, request, [](const std::string& old) { return old; });
    splice_round_trip(text, request, [](const std::string& old) {
        return "<" + std::to_string(old.size()) + " \"bytes\"\\\n>";
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    request_round_trip(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
