#include "server/responses_adapter.hpp"

#include <fmt/format.h>

#include "metrics/metrics.hpp"
#include "server/app_state.hpp"
#include "server/endpoints.hpp"
#include "server/request_body.hpp"
#include "types/json.hpp"
#include "types/json_escape.hpp"
#include "types/responses.hpp"

namespace gatrix::server {
namespace {

constexpr std::string_view LOCAL_MESSAGE_ID = "gatrix-local-msg";
// The usage of every local answer: the fixed figures of the chat-completion answer.
constexpr std::string_view LOCAL_USAGE =
    R"({"input_tokens":10,"input_tokens_details":{"cached_tokens":0},"output_tokens":5,)"
    R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":15})";

// The protocol's error body. The official clients raise the error class of the status and read
// `message`, `type`, `param` and `code` from it; a plain-text body would leave all four empty.
std::string error_body(std::string_view message, std::string_view type, std::string_view param,
                       std::string_view code) {
    // An absent code or param is null, as the API writes it.
    const auto string_or_null = [](std::string& out, std::string_view value) {
        if (value.empty())
            out += "null";
        else
            types::append_json_string(out, value);
    };
    std::string out = R"({"error":{"code":)";
    string_or_null(out, code);
    out += R"(,"message":)";
    types::append_json_string(out, message);
    out += R"(,"param":)";
    string_or_null(out, param);
    out += R"(,"type":)";
    types::append_json_string(out, type);
    out += "}}";
    return out;
}

http::Response refusal(unsigned status, std::string_view message, std::string_view param = {}) {
    metrics::count_refused(status);
    return json_response(error_body(message, "invalid_request_error", param, {}), status);
}

// {"annotations":[],"text":TEXT,"type":"output_text"}
void append_text_part(std::string& out, std::string_view text) {
    out += R"({"annotations":[],"text":)";
    types::append_json_string(out, text);
    out += R"(,"type":"output_text"})";
}

// The answer's one message item; without `text`, the item as it opens, with no content yet.
void append_message(std::string& out, const std::string_view* text) {
    out += R"({"content":[)";
    if (text != nullptr) append_text_part(out, *text);
    out += R"(],"id":)";
    types::append_json_string(out, LOCAL_MESSAGE_ID);
    out += text != nullptr ? R"(,"role":"assistant","status":"completed","type":"message"})"
                           : R"(,"role":"assistant","status":"in_progress","type":"message"})";
}

// The Response object: completed with its output and usage when `text` is given, else as it
// stands while in progress (no output, no usage).
void append_response(std::string& out, const std::string_view* text, std::string_view model,
                     std::uint64_t created) {
    out += R"({"created_at":)";
    out += std::to_string(created);
    out += R"(,"error":null,"id":)";
    types::append_json_string(out, LOCAL_ANSWER_ID);
    out += R"(,"incomplete_details":null,"model":)";
    types::append_json_string(out, model);
    out += R"(,"object":"response","output":[)";
    if (text != nullptr) append_message(out, text);
    out += R"(],"status":)";
    out += text != nullptr ? R"("completed","usage":)" : R"("in_progress","usage":)";
    out += text != nullptr ? LOCAL_USAGE : std::string_view("null");
    out += '}';
}

// One event: its members before `sequence_number` (`head`), the number, the members between it
// and `type` (`tail`), then the type, which is also the event's name.
void append_event(std::string& out, std::string_view type, unsigned sequence, std::string_view head,
                  std::string_view tail = {}) {
    out += "event: ";
    out += type;
    out += "\ndata: {";
    out += head;
    out += R"(,"sequence_number":)";
    out += std::to_string(sequence);
    out += tail;
    out += R"(,"type":)";
    types::append_json_string(out, type);
    out += "}\n\n";
}

// The members that place an event in the one message item's first content part.
std::string part_place(std::string_view after_item_id = {}) {
    std::string out = R"("content_index":0,)";
    out += after_item_id;
    out += R"("item_id":)";
    types::append_json_string(out, LOCAL_MESSAGE_ID);
    return out;
}

std::vector<types::ChatMessage> chat_messages(const std::vector<types::ChatMessage>& messages) {
    using types::MessageRole;
    std::vector<types::ChatMessage> out;
    for (const types::ChatMessage& message : messages) {
        const MessageRole role = message.role;
        if (role != MessageRole::System && role != MessageRole::Developer && role != MessageRole::User &&
            role != MessageRole::Assistant)
            continue;
        std::string text = message.content.text_content();
        // The model's calls and reasoning carry no words; an image alone has none to send either.
        if (text.empty()) continue;
        out.push_back(types::make_message(role, std::move(text)));
    }
    return out;
}

class ResponsesAdapter final : public ProtocolAdapter {
public:
    std::string_view name() const override { return "responses"; }
    std::string_view request_label() const override { return "Responses"; }
    const std::string& upstream_endpoint(const AppState& state) const override {
        return state.upstream_responses_url;
    }

    std::expected<Exchange, http::Response> decode(const http::Request& request) const override {
        const http::Header* content_type = http::find_header(request.headers, "content-type");
        if (content_type == nullptr || !is_json_content_type(content_type->value))
            return std::unexpected(refusal(415, MISSING_JSON_CONTENT_TYPE));
        if (request.body_too_large) return std::unexpected(refusal(413, BODY_TOO_LARGE));

        auto decoded = types::decode_responses_request(request.body);
        if (!decoded) {
            const types::DecodeError& error = decoded.error();
            const bool syntax = error.kind == types::DecodeError::Kind::Syntax;
            const std::string message =
                fmt::format("{}: {}", syntax ? JSON_SYNTAX_ERROR : JSON_DATA_ERROR, error.display());
            return std::unexpected(refusal(syntax ? 400 : 422, message, error.path));
        }
        return neutral_exchange(std::move(*decoded), request.body);
    }

    void credential_headers(const http::Headers& client, http::Headers& out) const override {
        append_authorization(client, out);
    }

    std::string local_answer(std::string_view text, std::string_view model, std::uint64_t created,
                             const Exchange&, std::string_view) const override {
        std::string out;
        append_response(out, &text, model, created);
        return out;
    }

    // The events the API sends for an answer of one message with one text part, the text in one delta.
    std::string local_answer_stream(std::string_view text, std::string_view model, std::uint64_t created,
                                    const Exchange&, std::string_view) const override {
        std::string out;
        std::string member;
        unsigned sequence = 0;

        member = R"("response":)";
        append_response(member, nullptr, model, created);
        append_event(out, "response.created", sequence++, member);
        append_event(out, "response.in_progress", sequence++, member);

        member = R"("item":)";
        append_message(member, nullptr);
        member += R"(,"output_index":0)";
        append_event(out, "response.output_item.added", sequence++, member);

        member = part_place();
        member += R"(,"output_index":0,"part":)";
        append_text_part(member, "");
        append_event(out, "response.content_part.added", sequence++, member);

        std::string delta = R"("delta":)";
        types::append_json_string(delta, text);
        delta += ',';
        member = part_place(delta);
        member += R"(,"logprobs":[],"output_index":0)";
        append_event(out, "response.output_text.delta", sequence++, member);

        member = part_place();
        member += R"(,"logprobs":[],"output_index":0)";
        std::string whole = R"(,"text":)";
        types::append_json_string(whole, text);
        append_event(out, "response.output_text.done", sequence++, member, whole);

        member = part_place();
        member += R"(,"output_index":0,"part":)";
        append_text_part(member, text);
        append_event(out, "response.content_part.done", sequence++, member);

        member = R"("item":)";
        append_message(member, &text);
        member += R"(,"output_index":0)";
        append_event(out, "response.output_item.done", sequence++, member);

        member = R"("response":)";
        append_response(member, &text, model, created);
        append_event(out, "response.completed", sequence++, member);
        return out;
    }

    // The instructions and the message items as chat messages, texts only: the local model reads
    // what was said, not the calls, outputs and images around it.
    std::string local_model_request(const Exchange& exchange, std::string_view,
                                    std::string_view local_model) const override {
        types::ChatCompletionRequest request;
        request.model = std::string(local_model);
        request.messages = chat_messages(exchange.request.messages);
        request.stream = false;
        return types::encode_request(request);
    }

    http::Response error_response(const Error& error) const override {
        const unsigned status = error.http_status();
        const std::string_view type = status < 500 ? "invalid_request_error" : "server_error";
        return json_response(error_body(error.display(), type, {}, error.code()), status);
    }
};

}  // namespace

const ProtocolAdapter& responses_adapter() {
    static const ResponsesAdapter adapter;
    return adapter;
}

}  // namespace gatrix::server
