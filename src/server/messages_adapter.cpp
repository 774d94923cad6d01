#include "server/messages_adapter.hpp"

#include <fmt/format.h>

#include "metrics/metrics.hpp"
#include "server/app_state.hpp"
#include "server/endpoints.hpp"
#include "server/request_body.hpp"
#include "types/json.hpp"
#include "types/json_escape.hpp"
#include "types/messages.hpp"

namespace gatrix::server {
namespace {

constexpr std::string_view NOT_JSON = "The request body is not valid JSON: ";
// The usage of a local answer: what the chat road's local answer reports too.
constexpr std::string_view LOCAL_INPUT_TOKENS = "10";
constexpr std::string_view LOCAL_OUTPUT_TOKENS = "5";

bool starts_with_icase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && http::iequals(text.substr(0, prefix.size()), prefix);
}

// Headers of the protocol itself: the key (either form), the version and beta flags, and the
// rest of the `anthropic-*` family the SDKs send.
bool is_protocol_header(std::string_view name) {
    return http::iequals(name, "x-api-key") || http::iequals(name, "authorization") ||
           starts_with_icase(name, "anthropic-");
}

http::Response refusal(unsigned status, std::string_view message) {
    metrics::count_refused(status);
    return messages_error(status, message);
}

void append_event(std::string& out, std::string_view type, std::string_view data) {
    out.append("event: ").append(type).append("\ndata: ").append(data).append("\n\n");
}

class MessagesAdapter final : public ProtocolAdapter {
public:
    std::string_view name() const override { return "messages"; }
    std::string_view request_label() const override { return "Messages"; }
    const std::string& upstream_endpoint(const AppState& state) const override {
        return state.anthropic_messages_url;
    }
    // The SDKs' beta surface posts to /v1/messages?beta=true; the query is the client's to send.
    std::string_view upstream_query(std::string_view target) const override {
        const std::size_t query = target.find('?');
        return query == std::string_view::npos ? std::string_view() : target.substr(query);
    }

    std::expected<Exchange, http::Response> decode(const http::Request& request) const override {
        const http::Header* content_type = http::find_header(request.headers, "content-type");
        if (content_type == nullptr || !is_json_content_type(content_type->value))
            return std::unexpected(refusal(415, MISSING_JSON_CONTENT_TYPE));
        if (request.body_too_large) return std::unexpected(refusal(413, MESSAGES_TOO_LARGE));
        auto decoded = types::decode_messages_request(request.body);
        if (!decoded) {
            const types::DecodeError& error = decoded.error();
            if (error.kind == types::DecodeError::Kind::Syntax)
                return std::unexpected(refusal(400, std::string(NOT_JSON) + error.display()));
            return std::unexpected(refusal(400, error.display()));
        }
        return neutral_exchange(std::move(*decoded), request.body);
    }

    void credential_headers(const http::Headers& client, http::Headers& out) const override {
        // A protocol header the pass-through lists already carried is not sent twice; a header the
        // client repeated (several anthropic-beta lines) keeps each of its lines.
        const std::size_t listed = out.size();
        const auto already_listed = [&](std::string_view name) {
            for (std::size_t i = 0; i < listed; ++i)
                if (http::iequals(out[i].name, name)) return true;
            return false;
        };
        for (const http::Header& header : client) {
            if (is_protocol_header(header.name) && !already_listed(header.name)) out.push_back(header);
        }
    }

    bool returns_header(std::string_view name) const override {
        return http::iequals(name, "request-id") || http::iequals(name, "retry-after") ||
               starts_with_icase(name, "anthropic-ratelimit-");
    }

    std::string local_answer(std::string_view text, std::string_view model, std::uint64_t, const Exchange&,
                             std::string_view) const override {
        std::string out = R"({"content":[{"text":)";
        types::append_json_string(out, text);
        out += R"(,"type":"text"}],"id":)";
        types::append_json_string(out, MESSAGES_LOCAL_ANSWER_ID);
        out += R"(,"model":)";
        types::append_json_string(out, model);
        out += R"(,"role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message",)";
        out += fmt::format(R"("usage":{{"input_tokens":{},"output_tokens":{}}}}})", LOCAL_INPUT_TOKENS,
                           LOCAL_OUTPUT_TOKENS);
        return out;
    }

    // The events the API streams for a one-block text answer, the whole text in one delta.
    std::string local_answer_stream(std::string_view text, std::string_view model, std::uint64_t,
                                    const Exchange&, std::string_view) const override {
        std::string out;
        std::string data = R"({"message":{"content":[],"id":)";
        types::append_json_string(data, MESSAGES_LOCAL_ANSWER_ID);
        data += R"(,"model":)";
        types::append_json_string(data, model);
        data += R"(,"role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message",)";
        data += fmt::format(R"("usage":{{"input_tokens":{},"output_tokens":0}}}},"type":"message_start"}})",
                            LOCAL_INPUT_TOKENS);
        append_event(out, "message_start", data);
        append_event(out, "content_block_start",
                     R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})");
        append_event(out, "ping", R"({"type":"ping"})");
        data = R"({"delta":{"text":)";
        types::append_json_string(data, text);
        data += R"(,"type":"text_delta"},"index":0,"type":"content_block_delta"})";
        append_event(out, "content_block_delta", data);
        append_event(out, "content_block_stop", R"({"index":0,"type":"content_block_stop"})");
        append_event(out, "message_delta",
                     fmt::format(R"({{"delta":{{"stop_reason":"end_turn","stop_sequence":null}},)"
                                 R"("type":"message_delta","usage":{{"output_tokens":{}}}}})",
                                 LOCAL_OUTPUT_TOKENS));
        append_event(out, "message_stop", R"({"type":"message_stop"})");
        return out;
    }

    // The system text and the texts of the user's and the model's turns, as chat messages; tool
    // results and every block that is no text stay out (a request that holds them is never
    // answered locally).
    std::string local_model_request(const Exchange& exchange, std::string_view,
                                    std::string_view local_model) const override {
        types::ChatCompletionRequest request;
        request.model = std::string(local_model);
        request.stream = false;
        for (const types::ChatMessage& message : exchange.request.messages) {
            if (message.role != types::MessageRole::System && message.role != types::MessageRole::User &&
                message.role != types::MessageRole::Assistant)
                continue;
            std::string text = message.content.text_content();
            if (text.empty()) continue;
            request.messages.push_back(types::make_message(message.role, std::move(text)));
        }
        return types::encode_request(request);
    }

    http::Response error_response(const Error& error) const override {
        return messages_error(error.http_status(), error.display());
    }
};

}  // namespace

std::string_view messages_error_type(unsigned status) {
    switch (status) {
        case 401: return "authentication_error";
        case 402: return "billing_error";
        case 403: return "permission_error";
        case 404: return "not_found_error";
        case 413: return "request_too_large";
        case 429: return "rate_limit_error";
        case 529: return "overloaded_error";
        default: break;
    }
    return status >= 500 ? "api_error" : "invalid_request_error";
}

http::Response messages_error(unsigned status, std::string_view message) {
    std::string body = R"({"error":{"message":)";
    types::append_json_string(body, message);
    body += R"(,"type":)";
    types::append_json_string(body, messages_error_type(status));
    body += R"(},"type":"error"})";
    return json_response(std::move(body), status);
}

const ProtocolAdapter& messages_adapter() {
    static const MessagesAdapter adapter;
    return adapter;
}

}  // namespace gatrix::server
