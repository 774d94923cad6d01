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
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    day_ = utc_day(now);
    return {};
}

void DailyFile::write(std::string_view line, Clock::time_point stamp) {
    if (fd_ < 0 || utc_day(stamp) != day_) (void)open(stamp);
    if (fd_ >= 0) write_all(fd_, line);
}

struct FileWriter::Shared {
    Shared(std::string prefix, bool colours_on, std::size_t cap)
        : file(std::move(prefix)), colours(colours_on), capacity(cap) {}

    DailyFile file;  // touched only by the writer thread once it runs
    const bool colours;
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable wake;      // lines queued or stop asked
    std::condition_variable finished;  // the thread has ended
    std::deque<Item> queue;
    std::uint64_t dropped = 0;
    std::uint64_t dropped_reported = 0;
    bool stopping = false;
    bool abandon = false;
    bool done = false;
};

std::expected<std::shared_ptr<FileWriter>, std::string> FileWriter::start(std::string prefix, bool colours,
                                                                          std::size_t capacity) {
    auto shared = std::make_shared<Shared>(std::move(prefix), colours, capacity);
    if (auto opened = shared->file.open(Clock::now()); !opened) return std::unexpected(opened.error());
    std::shared_ptr<FileWriter> writer(new FileWriter(shared));
    writer->thread_ = std::thread([shared] { run(shared); });
    return writer;
}

FileWriter::~FileWriter() {
    stop(std::chrono::seconds(1));
}

bool FileWriter::push(std::string line, Clock::time_point stamp) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping) return false;
        if (shared_->queue.size() >= shared_->capacity) {
            ++shared_->dropped;
            return false;
        }
        shared_->queue.push_back({std::move(line), stamp});
    }
    shared_->wake.notify_one();
    return true;
}

void FileWriter::stop(std::chrono::milliseconds patience) {
    if (!thread_.joinable()) return;
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->wake.notify_one();
    const bool ended = shared_->finished.wait_for(lock, patience, [&] { return shared_->done; });
    if (!ended) shared_->abandon = true;
    lock.unlock();
    if (ended)
        thread_.join();
    else
        thread_.detach();  // it holds its own reference to the shared state
}

std::uint64_t FileWriter::dropped() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->dropped;
}

void FileWriter::run(const std::shared_ptr<Shared>& shared) {
    std::deque<Item> batch;
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock, [&] { return !shared->queue.empty() || shared->stopping; });
        if (shared->abandon) break;
        // Once stopping, the last pass is the one that finds the queue empty; it still reports
        // lines dropped since the previous pass.
        const bool last = shared->stopping && shared->queue.empty();
        batch.swap(shared->queue);
        const std::uint64_t newly_dropped = shared->dropped - shared->dropped_reported;
        shared->dropped_reported = shared->dropped;
        lock.unlock();

        for (const Item& item : batch) shared->file.write(item.line, item.stamp);
        if (newly_dropped != 0) {
            const auto now = Clock::now();
            shared->file.write(
                format_line(now, Level::Warn, 0, "gatrix::log",
                            fmt::format("{} log lines dropped: the file writer fell behind", newly_dropped),
                            shared->colours),
                now);
        }
        batch.clear();
        lock.lock();
        if (last) break;
    }
    shared->done = true;
    lock.unlock();
    shared->finished.notify_all();
}

}  // namespace gatrix::log
