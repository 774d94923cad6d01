#include "pipeline/pipeline.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "http/cancellation.hpp"
#include "http/client.hpp"
#include "http/semaphore.hpp"
#include "intent/fast_classifier.hpp"
#include "intent/intent_classifier.hpp"
#include "llm/llm_client.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "pipeline/context_compressor.hpp"
#include "pipeline/image_processor.hpp"
#include "pipeline/local_answer_guard.hpp"
#include "pipeline/tool_pre_selector.hpp"

namespace gatrix::pipeline {

namespace {

constexpr std::string_view LOG_TARGET = "gatrix::pipeline";
constexpr std::chrono::seconds SLOT_WAIT_GRACE{1};

}  // namespace

struct Pipeline::Impl {
    config::Config config;
    intent::IntentClassifier intent_classifier;
    ImageProcessor image_processor;
    ToolPreSelector tool_pre_selector;
    ContextCompressor context_compressor;
    // A local model serves a handful of requests at a time: `llm.max-concurrent` calls run, as
    // many more wait. Each call ends within the time-out, so a waiter among those gets its turn
    // within the time-out too; a request that finds the line full would wait longer, and is
    // classified by the keyword rules at once.
    std::shared_ptr<http::Semaphore> classification_slots;

    // Stage 1: the local LLM first, the keyword rules whenever that path fails in any way.
    boost::asio::awaitable<types::IntentClassification> classify_intent(
        const std::vector<types::ChatMessage>& messages, std::string_view user_text_json) const {
        const auto started = metrics::Clock::now();
        std::optional<http::Semaphore::Permit> slot;
        if (intent::IntentClassifier::asks_llm(messages)) {
            // The line is as long as the number of slots, so a waiter's turn comes when a call in
            // progress ends, within the time-out; the grace covers the moments between a call
            // taking its slot and its own time-out starting.
            const auto timeout = http::timeout_from_secs(config.llm.timeout_secs);
            slot = classification_slots->try_acquire();
            if (!slot) {
                auto taken = co_await classification_slots->acquire(
                    http::Semaphore::Clock::now() + timeout + SLOT_WAIT_GRACE, config.llm.max_concurrent);
                slot = std::move(taken);
            }
        } else {
            slot.emplace();  // answered without the LLM: no slot needed
        }
        std::optional<Error> failure;
        if (slot) {
            auto classified = co_await intent_classifier.classify(messages, user_text_json);
            slot.reset();
            metrics::count_classification(
                classified ? metrics::ClassificationSource::Llm : metrics::ClassificationSource::Keywords,
                metrics::Clock::now() - started);
            if (classified) co_return std::move(*classified);
            if (classified.error().kind() == ErrorKind::Intent)
                metrics::count_llm_failure(metrics::LlmFailure::Decode);
            failure = std::move(classified.error());
        } else {
            metrics::count_classification(metrics::ClassificationSource::Keywords,
                                          metrics::Clock::now() - started);
        }
        // The client left: the LLM client has said so; nothing failed that a warning should report.
        if (!http::cancelled(co_await boost::asio::this_coro::cancellation_state)) {
            if (!failure)
                failure = Error::timeout(fmt::format(
                    "the local LLM is busy: no classification slot within {}s", config.llm.timeout_secs));
            GATRIX_WARN(LOG_TARGET, "LLM classification failed: {}, falling back to fast classifier",
                        log::field(failure->display()));
        }
        co_return intent::FastClassifier::classify_fast(messages);
    }
};

Pipeline::Pipeline(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pipeline::Pipeline(Pipeline&&) noexcept = default;
Pipeline& Pipeline::operator=(Pipeline&&) noexcept = default;
Pipeline::~Pipeline() = default;

std::expected<Pipeline, Error> Pipeline::create(config::Config config) {
    auto llm_client = llm::LlmClient::create(config.llm);
    if (!llm_client) return std::unexpected(std::move(llm_client.error()));
    auto impl = std::make_unique<Impl>(Impl{
        .config = {},
        .intent_classifier = intent::IntentClassifier(std::move(*llm_client), config.routing),
        .image_processor = ImageProcessor(config.image_pipeline),
        .tool_pre_selector = ToolPreSelector(config.tool_execution),
        .context_compressor = ContextCompressor(config.text_compression),
        .classification_slots = std::make_shared<http::Semaphore>(
            static_cast<std::size_t>(std::min<std::uint64_t>(config.llm.max_concurrent, SIZE_MAX))),
    });
    impl->config = std::move(config);
    return Pipeline(std::move(impl));
}

boost::asio::awaitable<std::expected<types::PipelineResult, Error>> Pipeline::process(
    types::ProcessRequest request) const {
    const auto start = std::chrono::steady_clock::now();
    const Impl& impl = *impl_;

    GATRIX_INFO(LOG_TARGET, "Stage 1: Intent Classification");
    types::IntentClassification classification =
        co_await impl.classify_intent(request.messages, request.user_text_json);

    types::PipelineResult result;
    result.route = impl.intent_classifier.make_routing_decision(classification);
    if (result.route == types::Route::LocalOnly) {
        // The routing decision knows only the intent; whether a local answer can stand in for the
        // model's depends on the request.
        if (auto refusal = local_answer_refusal(request.messages, request.traits,
                                                impl.config.routing.local_max_user_bytes)) {
            GATRIX_DEBUG(LOG_TARGET, "Not answered locally: {}; route local_then_remote", *refusal);
            result.route = types::Route::LocalThenRemote;
        }
    }
    result.is_local = result.route == types::Route::LocalOnly;
    if (result.is_local)
        result.local_commands = impl.tool_pre_selector.select(classification, request.messages);

    if (result.route == types::Route::LocalThenRemote || result.route == types::Route::RemoteOnly) {
        GATRIX_INFO(LOG_TARGET, "Stage 2-4: Context Compression & Prompt Engineering");
        result.messages = std::move(request.messages);
        result.edits = impl.context_compressor.compress_context(result.messages, request.message_numbers);
    } else {
        // The request is consumed by the run, so its messages move instead of being copied.
        result.messages = std::move(request.messages);
    }

    if (impl.config.image_pipeline.enabled && !request.images.empty()) {
        GATRIX_INFO(LOG_TARGET, "Stage 5-8: Image Processing ({} images)", request.images.size());
        result.image_results = impl.image_processor.process_images(request.images);
    }

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    GATRIX_INFO(LOG_TARGET, "Pipeline completed in {}ms, intent={}, route={}", elapsed.count(),
                types::intent_name(classification.intent), types::route_name(result.route));
    result.classification = std::move(classification);
    co_return result;
}

}  // namespace gatrix::pipeline
