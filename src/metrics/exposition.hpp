#pragma once
// Writing the Prometheus text exposition format (version 0.0.4).
//
// Only the system's own fixed names and label values pass through here, so nothing is escaped:
// callers must not hand in text that came from a request.

#include <cstdint>
#include <string>
#include <string_view>

namespace gatrix::metrics {

inline constexpr std::string_view EXPOSITION_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { Counter, Gauge, Histogram };

// Appends the "# HELP" and "# TYPE" lines of a family.
void write_family_head(std::string& out, std::string_view name, std::string_view help, MetricType type);

// Appends one sample line: `name{labels} value`. `labels` is the text between the braces
// (`route="local_only",stream="false"`), empty for none.
void write_sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value);
void write_sample(std::string& out, std::string_view name, std::string_view labels, std::int64_t value);
void write_sample(std::string& out, std::string_view name, std::string_view labels, double value);

// The shortest text that reads back as `value`; "+Inf", "-Inf" and "NaN" as the format has them.
std::string format_value(double value);

}  // namespace gatrix::metrics
