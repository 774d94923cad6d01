#include "server/adapter.hpp"

#include <utility>

#include "server/request_body.hpp"
#include "types/json_span.hpp"

namespace gatrix::server {

Exchange neutral_exchange(types::NeutralRequest&& decoded, std::string_view body) {
    Exchange exchange;
    exchange.model = std::move(decoded.model);
    exchange.model_at = decoded.model_at;
    exchange.stream = decoded.stream;
    exchange.text_at = std::move(decoded.text_at);
    exchange.request.traits = decoded.traits;
    if (decoded.user_text_at != types::NeutralRequest::NONE) {
        const char* begin = body.data() + decoded.user_text_at;
        exchange.request.user_text_json =
            std::string_view(begin, static_cast<std::size_t>(types::json_value_end(begin) - begin));
    }
    exchange.request.messages = std::move(decoded.messages);
    exchange.request.message_numbers = std::move(decoded.numbers);
    return exchange;
}

void append_authorization(const http::Headers& client, http::Headers& out) {
    if (auto authorization = capture_authorization(client))
        out.push_back({"authorization", std::move(*authorization)});
}

}  // namespace gatrix::server
