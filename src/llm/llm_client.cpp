#include "llm/llm_client.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <string>

#include "http/cancellation.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "types/json.hpp"

namespace gatrix::llm {

namespace {

constexpr std::string_view LOG_TARGET = "gatrix::llm";
// A client that leaves is the server's business, not a failure of the local LLM.
constexpr std::string_view SERVER_TARGET = "gatrix::server";

// A classification answer is a few hundred bytes; a model that rambles on (or a server that
// sends something else entirely) must not make the request hold it whole.
constexpr std::size_t MAX_ANSWER_BYTES = 1024 * 1024;

}  // namespace

LlmClient::LlmClient(config::LlmConfig config, http::Client client)
    : config_(std::move(config)), http_client_(std::move(client)) {}

std::expected<LlmClient, Error> LlmClient::create(config::LlmConfig config) {
    auto client = http::Client::create(http::ClientOptions{http::timeout_from_secs(config.timeout_secs)});
    if (!client) return std::unexpected(Error::config(ConfigError::validation(client.error().message)));
    return LlmClient(std::move(config), std::move(*client));
}

boost::asio::awaitable<std::expected<types::ChatCompletionResponse, Error>> LlmClient::chat_completion(
    std::vector<types::ChatMessage> messages, std::optional<std::string_view> system_prompt,
    std::optional<std::vector<types::Tool>> tools) const {
    // Not a coroutine: the caller awaits the exchange itself, with no frame in between.
    return send_chat_request(encode_chat_request(std::move(messages), system_prompt, std::move(tools)));
}

std::string LlmClient::encode_chat_request(std::vector<types::ChatMessage> messages,
                                           std::optional<std::string_view> system_prompt,
                                           std::optional<std::vector<types::Tool>> tools) const {
    types::ChatCompletionRequest request;
    request.model = config_.model;
    if (system_prompt) {
        request.messages.reserve(messages.size() + 1);
        request.messages.push_back(
            types::make_message(types::MessageRole::System, std::string(*system_prompt)));
        std::ranges::move(messages, std::back_inserter(request.messages));
    } else {
        request.messages = std::move(messages);
    }
    request.temperature = config_.temperature;
    request.top_p = config_.top_p;
    request.stream = false;
    request.tools = std::move(tools);
    return types::encode_request(request);
}

boost::asio::awaitable<std::expected<types::ChatCompletionResponse, Error>> LlmClient::send_chat_request(
    std::string body) const {
    // The HTTP client's total time-out equals `timeout-secs`, so it expires exactly when the bound
    // on the response head does: a time-out before the head is that bound.
    http::Headers headers{{"content-type", "application/json"}};
    auto sent = co_await http_client_.post(config_.endpoint, std::move(headers), std::move(body));
    if (!sent) {
        if (http::cancelled(co_await boost::asio::this_coro::cancellation_state)) {
            GATRIX_DEBUG(SERVER_TARGET, "LLM request abandoned: the client left");
            co_return std::unexpected(Error::http(std::move(sent.error())));
        }
        metrics::count_llm_failure(sent.error().timed_out ? metrics::LlmFailure::Timeout
                                                          : metrics::LlmFailure::Connect);
        if (sent.error().timed_out) {
            GATRIX_ERROR(LOG_TARGET, "LLM request timeout after {}s", config_.timeout_secs);
            co_return std::unexpected(
                Error::timeout(fmt::format("LLM request timed out after {}s", config_.timeout_secs)));
        }
        GATRIX_ERROR(LOG_TARGET, "LLM request error: {}", sent.error().message);
        co_return std::unexpected(Error::http(std::move(sent.error())));
    }
    http::ClientResponse& response = *sent;

    if (response.status() < 200 || response.status() > 299) {
        metrics::count_llm_failure(metrics::LlmFailure::Status);
        const std::string status = response.status_text();
        auto text = co_await response.read_text(MAX_ANSWER_BYTES);
        const std::string body_text = text ? std::move(*text) : std::string();
        GATRIX_ERROR(LOG_TARGET, "LLM request failed: {} - {}", status, log::field(body_text));
        co_return std::unexpected(
            Error::llm(fmt::format("Request failed with status {}: {}", status, body_text)));
    }

    auto raw = co_await response.read_all(MAX_ANSWER_BYTES);
    if (!raw) {
        metrics::count_llm_failure(raw.error().timed_out ? metrics::LlmFailure::Timeout
                                                         : metrics::LlmFailure::Connect);
        co_return std::unexpected(
            Error::llm(fmt::format("Failed to parse LLM response: {}", raw.error().message)));
    }
    auto decoded = types::decode_response(*raw);
    if (!decoded) {
        metrics::count_llm_failure(metrics::LlmFailure::Decode);
        co_return std::unexpected(
            Error::llm(fmt::format("Failed to parse LLM response: {}", decoded.error().display())));
    }
    co_return std::move(*decoded);
}

}  // namespace gatrix::llm
