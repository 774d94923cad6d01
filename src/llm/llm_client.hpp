#pragma once
// LlmClient: one chat completion against the local LLM.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "http/client.hpp"
#include "types/chat.hpp"

namespace gatrix::llm {

// Safe to share between threads: calls keep no state beyond their own request, and any number
// may run at once.
class LlmClient {
public:
    // Builds the client from its own copy of the `llm` section. Fails with a configuration error
    // (Validation) when the HTTP client cannot be built.
    static std::expected<LlmClient, Error> create(config::LlmConfig config);

    // One POST to the configured endpoint. Never retries. On failure returns the error and has
    // already logged it (a decode failure is returned silently).
    boost::asio::awaitable<std::expected<types::ChatCompletionResponse, Error>> chat_completion(
        std::vector<types::ChatMessage> messages, std::optional<std::string_view> system_prompt,
        std::optional<std::vector<types::Tool>> tools) const;

    // The body chat_completion sends for these arguments: the configured model, temperature and
    // top_p, the system prompt first when given, "stream": false.
    std::string encode_chat_request(std::vector<types::ChatMessage> messages,
                                    std::optional<std::string_view> system_prompt,
                                    std::optional<std::vector<types::Tool>> tools) const;
    // The POST of chat_completion with a body made by encode_chat_request (or the same bytes
    // put together otherwise); fails and logs as chat_completion does.
    boost::asio::awaitable<std::expected<types::ChatCompletionResponse, Error>> send_chat_request(
        std::string body) const;

    const config::LlmConfig& config() const { return config_; }

private:
    LlmClient(config::LlmConfig config, http::Client client);
    config::LlmConfig config_;
    http::Client http_client_;
};

}  // namespace gatrix::llm
