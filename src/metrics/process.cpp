#include "metrics/process.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "metrics/exposition.hpp"

namespace gatrix::metrics {
namespace {

std::optional<std::string> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

std::optional<std::uint64_t> to_number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split_blanks(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
        if (i > start) fields.push_back(text.substr(start, i - start));
    }
    return fields;
}

double ticks_per_second() {
    const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<double>(ticks) : 100.0;
}

std::optional<double> start_time_seconds(const std::optional<StatFields>& stat) {
    // The start time never changes, but the first scrape may come long after start-up, so it is
    // worked out when first asked and then kept.
    static const std::optional<double> start = [&]() -> std::optional<double> {
        const auto proc_stat = read_file("/proc/stat");
        if (!stat || !proc_stat) return std::nullopt;
        const auto boot = parse_boot_time(*proc_stat);
        if (!boot) return std::nullopt;
        return static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / ticks_per_second();
    }();
    return start;
}

}  // namespace

std::optional<StatFields> parse_stat(std::string_view stat) {
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // After the command: state is field 3; utime 14, stime 15, starttime 22 (counted from 1).
    const std::vector<std::string_view> fields = split_blanks(stat.substr(close + 1));
    constexpr std::size_t first = 3;
    if (fields.size() < 22 - first + 1) return std::nullopt;
    const auto user = to_number(fields[14 - first]);
    const auto system = to_number(fields[15 - first]);
    const auto start = to_number(fields[22 - first]);
    if (!user || !system || !start) return std::nullopt;
    return StatFields{*user, *system, *start};
}

std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat) {
    std::size_t pos = 0;
    while (pos < proc_stat.size()) {
        std::size_t end = proc_stat.find('\n', pos);
        if (end == std::string_view::npos) end = proc_stat.size();
        const std::string_view line = proc_stat.substr(pos, end - pos);
        if (line.starts_with("btime ")) return to_number(line.substr(6));
        pos = end + 1;
    }
    return std::nullopt;
}

ProcessFigures read_process_figures() {
    ProcessFigures figures;
    std::optional<StatFields> stat;
    if (const auto text = read_file("/proc/self/stat")) stat = parse_stat(*text);
    if (stat)
        figures.cpu_seconds = static_cast<double>(stat->user_ticks + stat->system_ticks) / ticks_per_second();
    figures.start_time_seconds = start_time_seconds(stat);

    if (const auto statm = read_file("/proc/self/statm")) {
        const auto fields = split_blanks(*statm);
        const long page = sysconf(_SC_PAGESIZE);
        if (fields.size() >= 2 && page > 0) {
            const auto size = to_number(fields[0]);
            const auto resident = to_number(fields[1]);
            if (size) figures.virtual_bytes = *size * static_cast<std::uint64_t>(page);
            if (resident) figures.resident_bytes = *resident * static_cast<std::uint64_t>(page);
        }
    }

    std::error_code ec;
    std::uint64_t fds = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        ++fds;
    if (!ec) figures.open_fds = fds;

    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        figures.max_fds = static_cast<std::uint64_t>(limit.rlim_cur);
    return figures;
}

void render_process(std::string& out, const ProcessFigures& figures) {
    if (figures.cpu_seconds) {
        write_family_head(out, "process_cpu_seconds_total",
                          "Total user and system CPU time spent in seconds.", MetricType::Counter);
        write_sample(out, "process_cpu_seconds_total", "", *figures.cpu_seconds);
    }
    if (figures.resident_bytes) {
        write_family_head(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
                          MetricType::Gauge);
        write_sample(out, "process_resident_memory_bytes", "", *figures.resident_bytes);
    }
    if (figures.virtual_bytes) {
        write_family_head(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
                          MetricType::Gauge);
        write_sample(out, "process_virtual_memory_bytes", "", *figures.virtual_bytes);
    }
    if (figures.open_fds) {
        write_family_head(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge);
        write_sample(out, "process_open_fds", "", *figures.open_fds);
    }
    if (figures.max_fds) {
        write_family_head(out, "process_max_fds", "Maximum number of open file descriptors.",
                          MetricType::Gauge);
        write_sample(out, "process_max_fds", "", *figures.max_fds);
    }
    if (figures.start_time_seconds) {
        write_family_head(out, "process_start_time_seconds",
                          "Start time of the process since unix epoch in seconds.", MetricType::Gauge);
        write_sample(out, "process_start_time_seconds", "", *figures.start_time_seconds);
    }
}

}  // namespace gatrix::metrics
