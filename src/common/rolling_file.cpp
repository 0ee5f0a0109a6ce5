#include "common/rolling_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/directories.hpp"

namespace velmora::common {

namespace {

using std::chrono::system_clock;

constexpr mode_t kLogDirectoryMode = 0750;

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::expected<void, std::string> write_fd(int fd, std::string_view line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error_text(errno));
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

system_clock::time_point period_start(config::LogInterval interval, system_clock::time_point t) {
    switch (interval) {
        case config::LogInterval::Daily: return std::chrono::floor<std::chrono::days>(t);
        case config::LogInterval::Hourly: return std::chrono::floor<std::chrono::hours>(t);
        case config::LogInterval::Never: break;
    }
    return system_clock::time_point::min();
}

system_clock::time_point next_period(config::LogInterval interval, system_clock::time_point t) {
    switch (interval) {
        case config::LogInterval::Daily: return period_start(interval, t) + std::chrono::days(1);
        case config::LogInterval::Hourly: return period_start(interval, t) + std::chrono::hours(1);
        case config::LogInterval::Never: break;
    }
    return system_clock::time_point::max();
}

}  // namespace

std::expected<void, std::string> StderrOutput::write(std::string_view line) { return write_fd(STDERR_FILENO, line); }
std::expected<void, std::string> StderrOutput::flush() { return {}; }

std::string rolling_file_name(std::string_view prefix, config::LogInterval interval, system_clock::time_point t) {
    if (interval == config::LogInterval::Never) return std::string(prefix);
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd{day};
    std::string name = fmt::format("{}.{:04}-{:02}-{:02}", prefix, static_cast<int>(ymd.year()),
                                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    if (interval == config::LogInterval::Hourly) {
        const auto hour = std::chrono::duration_cast<std::chrono::hours>(t - day).count();
        name += fmt::format("-{:02}", hour);
    }
    return name;
}

namespace {

// Opens a log file for appending: a regular file only. O_NONBLOCK keeps a FIFO planted
// at the path from blocking until a reader comes; it is refused after the open. As the
// key file store does, a link planted at the path is refused (O_NOFOLLOW), so lines
// never go to, or create, a file it points to. The descriptor, or why not.
std::expected<int, std::string> open_log_file(const std::filesystem::path& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0640);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) return std::unexpected(std::string("the log file is a symbolic link"));
        // ENXIO: a FIFO without a reader, or a socket.
        if (err == ENXIO) return std::unexpected(std::string("the log file is not a regular file"));
        return std::unexpected(os_error_text(err));
    }
    struct stat st {};
    const bool stat_ok = ::fstat(fd, &st) == 0;
    const int err = errno;
    if (!stat_ok || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(stat_ok ? std::string("the log file is not a regular file") : os_error_text(err));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

std::expected<int, std::string> RollingFileWriter::open_for(system_clock::time_point t, std::filesystem::path& path) const {
    path = directory_ / rolling_file_name(prefix_, interval_, t);
    auto fd = open_log_file(path);
    if (fd) return *fd;
    // No wider than the log file (0640) lets them be, whatever the host's umask.
    if (auto made = platform::create_directories(directory_, kLogDirectoryMode); !made) {
        return std::unexpected(fmt::format("failed to create log directory: {}", os_error_text(made.error().value())));
    }
    fd = open_log_file(path);
    if (fd) return *fd;
    return std::unexpected(fmt::format("failed to create initial log file: {}", fd.error()));
}

std::expected<RollingFileWriter, std::string> RollingFileWriter::create(std::filesystem::path directory, std::string prefix,
                                                                        config::LogInterval interval, LogClock clock) {
    if (!clock) clock = [] { return system_clock::now(); };
    // The system reads a path only up to a NUL: the rest would name, or create, another file.
    if (directory.native().find('\0') != std::string::npos || prefix.find('\0') != std::string::npos) {
        return std::unexpected(std::string("failed to create initial log file: the log file path holds a NUL byte"));
    }
    RollingFileWriter w(std::move(directory), std::move(prefix), interval, std::move(clock));
    const auto now = w.clock_();
    auto fd = w.open_for(now, w.current_);
    if (!fd) return std::unexpected(fd.error());
    w.fd_ = *fd;
    w.next_rollover_ = next_period(interval, now);
    return w;
}

RollingFileWriter::RollingFileWriter(RollingFileWriter&& o) noexcept
    : directory_(std::move(o.directory_)),
      prefix_(std::move(o.prefix_)),
      interval_(o.interval_),
      clock_(std::move(o.clock_)),
      fd_(std::exchange(o.fd_, -1)),
      current_(std::move(o.current_)),
      next_rollover_(o.next_rollover_) {}

RollingFileWriter::~RollingFileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> RollingFileWriter::write(std::string_view line) {
    const auto now = clock_();
    if (now >= next_rollover_) {
        // The next boundary is fixed first, so a file that cannot be opened is tried
        // again only when the following period starts.
        next_rollover_ = next_period(interval_, now);
        std::filesystem::path path;
        auto fd = open_for(now, path);
        if (fd) {
            ::close(fd_);
            fd_ = *fd;
            current_ = std::move(path);
        } else {
            (void)write_fd(STDERR_FILENO, fmt::format("Couldn't create writer for logs: {}\n", fd.error()));
        }
    }
    return write_fd(fd_, line);
}

std::expected<void, std::string> RollingFileWriter::flush() {
    // Lines are written straight to the file; nothing is held back.
    return {};
}

}  // namespace velmora::common
