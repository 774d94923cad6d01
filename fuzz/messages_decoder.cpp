// Arbitrary bytes into the Messages request decoder. Checks, beyond "no crash":
// - a text that decodes is JSON by the strict syntax check (the decoder accepted nothing the
//   grammar refuses), and a refused text is a Syntax error exactly when the check finds a fault;
// - every offset it reports (the model, each editable text) starts a JSON string, one list of
//   offsets per message and one per piece;
// - replacing each editable text in the client's text by its own encoding (what the server does
//   to the texts it shortens, here without shortening) gives a text that decodes to the same
//   request, and replacing each by another text gives that text in its place and nothing else
//   changed.

#include <cstdint>
#include <string_view>

#include "neutral_request_checks.hpp"
#include "types/messages.hpp"

using namespace gatrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = types::decode_messages_request(text);
    if (!decoded) {
        fuzz::check_error(text, decoded.error());
        return 0;
    }
    fuzz::check_offsets(text, *decoded);
    fuzz::splice_round_trips(text, *decoded, [](std::string_view t) { return types::decode_messages_request(t); });
    return 0;
}
