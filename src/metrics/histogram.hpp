#pragma once
// A Prometheus histogram with fixed bucket bounds: one relaxed atomic increment per bucket and
// one for the sum per observation; no lock, no allocation.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace gatrix::metrics {

// Latencies of LLM calls and of whole requests: 5 ms to 120 s.
inline constexpr std::array<double, 15> REQUEST_BUCKETS = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                           2.5,   5,    10,    20,   30,  60,   120};
// The local classification call: 1 ms to 30 s.
inline constexpr std::array<double, 13> CLASSIFICATION_BUCKETS = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 30};

// Thread-safe: any number of threads may observe and render at once. A render that runs beside
// observations may see a sum and counts from slightly different moments, as Prometheus allows.
class Histogram {
public:
    static constexpr std::size_t MAX_BUCKETS = 16;

    // `bounds` must be ascending, at most MAX_BUCKETS long, and outlive the histogram (the
    // bucket tables above are meant). The +Inf bucket is implied.
    explicit Histogram(std::span<const double> bounds);

    void observe(std::chrono::nanoseconds elapsed);
    void observe_seconds(double seconds);

    // Appends the `_bucket` (cumulative, ending in le="+Inf"), `_sum` and `_count` lines. `labels`
    // goes before `le` in each bucket line ("route=\"cached\"", or empty).
    void render(std::string& out, std::string_view name, std::string_view labels) const;

    // Observations so far.
    std::uint64_t count() const;

private:
    std::span<const double> bounds_;
    // Non-cumulative: slot i counts observations in (bounds[i-1], bounds[i]]; the last slot in use
    // (index bounds_.size()) counts those above every bound.
    std::array<std::atomic<std::uint64_t>, MAX_BUCKETS + 1> buckets_{};
    std::atomic<std::uint64_t> sum_nanos_{0};
};

}  // namespace gatrix::metrics
