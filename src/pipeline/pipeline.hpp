#pragma once
// Pipeline: the staged pre-processing of one non-streaming chat completion.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "config/config.hpp"
#include "error/error.hpp"
#include "types/pipeline.hpp"

namespace gatrix::pipeline {

// Built once, then shared: `process` may run any number of times at once from any threads.
class Pipeline {
public:
    // Fails only when the local LLM client cannot be built (a configuration error).
    static std::expected<Pipeline, Error> create(config::Config config);

    // Classify, route, then prepare messages, local commands and images. Never fails in
    // practice (every stage has a fallback), but keeps the error road for the caller.
    boost::asio::awaitable<std::expected<types::PipelineResult, Error>> process(
        types::ProcessRequest request) const;

    Pipeline(Pipeline&&) noexcept;
    Pipeline& operator=(Pipeline&&) noexcept;
    ~Pipeline();

private:
    struct Impl;
    explicit Pipeline(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace gatrix::pipeline
