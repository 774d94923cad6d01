#include "metrics/histogram.hpp"

#include <cassert>
#include <cmath>

#include <fmt/format.h>

#include "metrics/exposition.hpp"

namespace gatrix::metrics {

Histogram::Histogram(std::span<const double> bounds) : bounds_(bounds) {
    assert(bounds.size() <= MAX_BUCKETS);
}

void Histogram::observe(std::chrono::nanoseconds elapsed) {
    const std::int64_t nanos = elapsed.count() < 0 ? 0 : elapsed.count();
    const double seconds = static_cast<double>(nanos) / 1e9;
    std::size_t slot = 0;
    while (slot < bounds_.size() && seconds > bounds_[slot]) ++slot;
    buckets_[slot].fetch_add(1, std::memory_order_relaxed);
    sum_nanos_.fetch_add(static_cast<std::uint64_t>(nanos), std::memory_order_relaxed);
}

void Histogram::observe_seconds(double seconds) {
    // Negative and NaN durations are clock faults: they count as zero.
    if (!(seconds > 0)) seconds = 0;
    constexpr double max_seconds = 9.2e9;  // keeps the nanosecond count inside int64
    observe(std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(seconds, max_seconds) * 1e9)));
}

std::uint64_t Histogram::count() const {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) total += buckets_[i].load(std::memory_order_relaxed);
    return total;
}

void Histogram::render(std::string& out, std::string_view name, std::string_view labels) const {
    const std::string bucket_name = fmt::format("{}_bucket", name);
    const std::string_view separator = labels.empty() ? "" : ",";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        cumulative += buckets_[i].load(std::memory_order_relaxed);
        const std::string le = i < bounds_.size() ? format_value(bounds_[i]) : std::string("+Inf");
        write_sample(out, bucket_name, fmt::format("{}{}le=\"{}\"", labels, separator, le), cumulative);
    }
    const double sum = static_cast<double>(sum_nanos_.load(std::memory_order_relaxed)) / 1e9;
    write_sample(out, fmt::format("{}_sum", name), labels, sum);
    write_sample(out, fmt::format("{}_count", name), labels, cumulative);
}

}  // namespace gatrix::metrics
