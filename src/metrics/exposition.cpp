#include "metrics/exposition.hpp"

#include <cmath>
#include <iterator>

#include <fmt/format.h>

namespace gatrix::metrics {
namespace {

std::string_view type_name(MetricType type) {
    switch (type) {
        case MetricType::Counter: return "counter";
        case MetricType::Gauge: return "gauge";
        case MetricType::Histogram: return "histogram";
    }
    return "untyped";
}

void write_name_and_labels(std::string& out, std::string_view name, std::string_view labels) {
    out.append(name);
    if (!labels.empty()) out.append("{").append(labels).append("}");
    out.push_back(' ');
}

}  // namespace

void write_family_head(std::string& out, std::string_view name, std::string_view help, MetricType type) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type_name(type));
}

void write_sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
    write_name_and_labels(out, name, labels);
    fmt::format_to(std::back_inserter(out), "{}\n", value);
}

void write_sample(std::string& out, std::string_view name, std::string_view labels, std::int64_t value) {
    write_name_and_labels(out, name, labels);
    fmt::format_to(std::back_inserter(out), "{}\n", value);
}

void write_sample(std::string& out, std::string_view name, std::string_view labels, double value) {
    write_name_and_labels(out, name, labels);
    out.append(format_value(value)).push_back('\n');
}

std::string format_value(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", value);
}

}  // namespace gatrix::metrics
