/*
 * Appends log lines to one file per UTC day. FileWriter::start opens the first file before it
 * creates the queue, so a bad path is reported to the caller; from then on lines reach the
 * DailyFile through the queue's callback, which switches files by each line's stamp.
 */
#include "log/file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace gatrix::log {

namespace {

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere to report a failing log file; the line is lost
        }
        // A write may take only part of the data; the loop goes on with the rest.
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

DailyFile::~DailyFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> DailyFile::open(Clock::time_point now) {
    const std::filesystem::path path = daily_file_name(prefix_, now);
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
    // The old descriptor is closed only once the new one is open. A failed open therefore leaves
    // fd_ and day_ untouched, and the next line of the new day tries again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    day_ = utc_day(now);
    return {};
}

void DailyFile::write(std::string_view line, Clock::time_point stamp) {
    if (fd_ < 0 || utc_day(stamp) != day_) (void)open(stamp);
    if (fd_ >= 0) write_all(fd_, line);
}

std::expected<std::shared_ptr<FileWriter>, std::string> FileWriter::start(std::string prefix, bool colours,
                                                                          std::size_t capacity) {
    auto file = std::make_shared<DailyFile>(std::move(prefix));
    if (auto opened = file->open(Clock::now()); !opened) return std::unexpected(opened.error());
    // The callback's shared_ptr keeps the DailyFile alive for as long as the callback exists.
    auto queue = std::make_unique<LineQueue>(
        [file](std::string_view line, Clock::time_point stamp) { file->write(line, stamp); }, "file writer",
        colours, capacity);
    return std::shared_ptr<FileWriter>(new FileWriter(std::move(queue)));
}

}  // namespace gatrix::log
