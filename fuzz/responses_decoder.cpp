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
#include <string_view>

#include "neutral_request_checks.hpp"
#include "types/responses.hpp"

using namespace gatrix;

namespace {

constexpr std::size_t NONE = types::ResponsesRequest::NONE;

// Responses texts stand in body order, and the last user text is the last User message's.
void check_order_and_last_user(const types::ResponsesRequest& request) {
    std::size_t last = 0;
    std::size_t last_user = NONE;
    for (std::size_t m = 0; m < request.messages.size(); ++m) {
        for (const std::size_t at : request.text_at[m]) {
            if (at == NONE) continue;
            fuzz::check(at >= last);
            last = at;
        }
        if (request.messages[m].role == types::MessageRole::User) last_user = m;
    }
    const bool plain = last_user != NONE && request.messages[last_user].content.text() != nullptr;
    fuzz::check(request.user_text_at == (plain ? request.text_at[last_user][0] : NONE));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = types::decode_responses_request(text);
    if (!decoded) {
        fuzz::check_error(text, decoded.error());
        return 0;
    }
    fuzz::check_offsets(text, *decoded);
    check_order_and_last_user(*decoded);
    fuzz::splice_round_trips(text, *decoded, [](std::string_view t) { return types::decode_responses_request(t); });
    return 0;
}
