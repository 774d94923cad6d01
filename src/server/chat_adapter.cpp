#include "server/chat_adapter.hpp"

#include "server/app_state.hpp"
#include "server/endpoints.hpp"
#include "server/request_body.hpp"
#include "types/json.hpp"
#include "types/json_escape.hpp"
#include "types/json_span.hpp"

namespace gatrix::server {
namespace {

// Whether the request's stream_options ask for the usage chunk.
bool asks_for_usage(std::string_view body, std::size_t at) {
    if (at == types::RequestLayout::NONE) return false;
    const char* begin = body.data() + at;
    const auto options = types::decode_value(std::string_view(begin, types::json_value_end(begin) - begin));
    const auto* object = options ? std::get_if<types::JsonValue::Object>(&options->value) : nullptr;
    if (object == nullptr) return false;
    for (const auto& [key, value] : *object) {
        if (key == "include_usage") return value.value == types::JsonValue{true}.value;
    }
    return false;
}

// The client's JSON of the last user message's content, when that is a string.
std::string_view last_user_text_json(const std::vector<types::ChatMessage>& messages,
                                     const types::RequestLayout& layout, std::string_view body) {
    const types::ChatMessage* user = types::last_user_message(messages);
    if (user == nullptr || user->content.text() == nullptr) return {};
    const auto i = static_cast<std::size_t>(user - messages.data());
    if (i >= layout.contents.size() || layout.contents[i] == types::RequestLayout::NONE) return {};
    const char* begin = body.data() + layout.contents[i];
    return {begin, static_cast<std::size_t>(types::json_value_end(begin) - begin)};
}

class ChatAdapter final : public ProtocolAdapter {
public:
    std::string_view name() const override { return "chat"; }
    std::string_view request_label() const override { return "Chat completion"; }
    const std::string& upstream_endpoint(const AppState& state) const override {
        return state.upstream_chat_completions_url;
    }

    std::expected<Exchange, http::Response> decode(const http::Request& request) const override {
        types::RequestLayout layout;
        auto decoded = decode_chat_request(request, &layout);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        Exchange exchange;
        exchange.model = std::move(decoded->model);
        exchange.model_at = layout.model;
        exchange.stream = decoded->stream.value_or(false);
        exchange.stream_options_at = layout.stream_options;
        auto& messages = decoded->messages;
        exchange.text_at.resize(messages.size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (messages[i].content.text() != nullptr && i < layout.contents.size()) {
                exchange.text_at[i].push_back(layout.contents[i]);
            } else if (messages[i].content.parts() != nullptr && i < layout.part_texts.size()) {
                exchange.text_at[i] = std::move(layout.part_texts[i]);
            }
        }
        const bool tools = decoded->tools && !decoded->tools->empty();
        exchange.request.traits = types::RequestTraits{
            .offers_tools = tools || layout.functions,
            .tool_turns = layout.function_calls,
            .structured_output = layout.structured_output,
        };
        exchange.request.user_text_json = last_user_text_json(messages, layout, request.body);
        exchange.request.tools = std::move(decoded->tools);
        exchange.request.messages = std::move(messages);
        return exchange;
    }

    void credential_headers(const http::Headers& client, http::Headers& out) const override {
        append_authorization(client, out);
    }

    std::string local_answer(std::string_view text, std::string_view model, std::uint64_t created,
                             const Exchange&, std::string_view) const override {
        return local_answer_body(model, created, text);
    }
    std::string local_answer_stream(std::string_view text, std::string_view model, std::uint64_t created,
                                    const Exchange& exchange, std::string_view body) const override {
        return local_answer_stream_body(model, created, asks_for_usage(body, exchange.stream_options_at),
                                        text);
    }

    std::string local_model_request(const Exchange& exchange, std::string_view body,
                                    std::string_view local_model) const override {
        std::vector<types::ValueEdit> edits;
        if (exchange.model_at != NO_OFFSET) {
            types::ValueEdit& edit = edits.emplace_back();
            edit.at = exchange.model_at;
            types::append_json_string(edit.replacement, local_model);
        }
        return types::replace_values(body, edits);
    }
    bool relays_local_model() const override { return true; }

    http::Response error_response(const Error& error) const override { return server::error_response(error); }
};

}  // namespace

const ProtocolAdapter& chat_adapter() {
    static const ChatAdapter adapter;
    return adapter;
}

}  // namespace gatrix::server
