#pragma once
// Checks the fuzz targets of the protocol decoders share: every decoder yields a
// types::NeutralRequest (the messages, where each editable text starts, the traits), so the
// syntax agreement, the offsets and the splice round trip read the same for each.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.hpp"
#include "types/json_escape.hpp"
#include "types/json_span.hpp"
#include "types/json_syntax.hpp"
#include "types/neutral_request.hpp"

namespace gatrix::fuzz {

inline void check(bool ok) {
    if (!ok) std::abort();
}

// A refusal is a Syntax error exactly when the strict check finds a fault, and says where.
inline void check_error(std::string_view text, const types::DecodeError& error) {
    const bool malformed = types::detail::find_syntax_fault(text).has_value();
    check(malformed == (error.kind == types::DecodeError::Kind::Syntax));
    check(error.line >= 1 && error.column >= 1);
    check(error.message.ends_with(" at line " + std::to_string(error.line) + " column " +
                                  std::to_string(error.column)));
}

// The text of piece `piece` of a message's content.
inline std::string* piece_text(types::ChatMessage& message, std::size_t piece) {
    if (auto* text = message.content.text()) return piece == 0 ? text : nullptr;
    if (auto* parts = message.content.parts()) return piece < parts->size() ? &(*parts)[piece].text : nullptr;
    return nullptr;
}

inline std::size_t piece_count(const types::ChatMessage& message) {
    if (message.content.text() != nullptr) return 1;
    if (const auto* parts = message.content.parts()) return parts->size();
    return 0;
}

inline bool same_request(const types::NeutralRequest& a, const types::NeutralRequest& b) {
    return a.model == b.model && a.stream == b.stream && a.messages == b.messages && a.traits == b.traits &&
           a.text_at.size() == b.text_at.size() &&
           (a.user_text_at == types::NeutralRequest::NONE) == (b.user_text_at == types::NeutralRequest::NONE);
}

// A decoded text is JSON by the strict check; the model's and every editable text's offset
// start a JSON string, one list per message and one offset per piece.
inline void check_offsets(std::string_view text, const types::NeutralRequest& request) {
    check(!types::detail::find_syntax_fault(text).has_value());
    check(request.model_at < text.size() && text[request.model_at] == '"');
    check(request.text_at.size() == request.messages.size());
    for (std::size_t m = 0; m < request.messages.size(); ++m) {
        check(request.text_at[m].size() == piece_count(request.messages[m]));
        for (const std::size_t at : request.text_at[m]) check(at == types::NeutralRequest::NONE || text[at] == '"');
    }
    if (request.user_text_at != types::NeutralRequest::NONE) check(text[request.user_text_at] == '"');
}

// Replaces every editable text by `replace(old text)` in the client's text, as the server splices
// what it shortened, and checks that `decode` of the result gives those texts and nothing else
// changed.
template <class Request, class Decode, class Replace>
void splice_round_trip(std::string_view text, const Request& request, Decode decode, Replace replace) {
    std::vector<types::ValueEdit> edits;
    Request want = request;
    for (std::size_t m = 0; m < request.text_at.size(); ++m) {
        for (std::size_t p = 0; p < request.text_at[m].size(); ++p) {
            const std::size_t at = request.text_at[m][p];
            if (at == types::NeutralRequest::NONE) continue;
            std::string* wanted = piece_text(want.messages[m], p);
            check(wanted != nullptr);
            *wanted = replace(*wanted);
            types::ValueEdit& edit = edits.emplace_back();
            edit.at = at;
            types::append_json_string(edit.replacement, *wanted);
        }
    }
    std::ranges::sort(edits, {}, &types::ValueEdit::at);
    const auto spliced = decode(types::replace_values(text, edits));
    check(spliced.has_value());
    check(same_request(*spliced, want));
}

// The text itself, and another text with quotes, a backslash and a line feed.
template <class Request, class Decode>
void splice_round_trips(std::string_view text, const Request& request, Decode decode) {
    splice_round_trip(text, request, decode, [](const std::string& old) { return old; });
    splice_round_trip(text, request, decode, [](const std::string& old) {
        return "<" + std::to_string(old.size()) + " \"bytes\"\\\n>";
    });
}

}  // namespace gatrix::fuzz
