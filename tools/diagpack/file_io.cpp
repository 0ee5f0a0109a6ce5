#include "diagpack/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmora::diagpack {

StepError system_error(int errnum) {
    return StepError{std::generic_category().message(errnum)};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

StepResult<void> UniqueFd::close() {
    const int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close fails, so it is never retried.
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(system_error(errno));
    return {};
}

StepResult<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

// Hands what `fd` holds to `sink`, a chunk at a time, up to the end of the file.
template <class Sink>
StepResult<void> read_chunks(int fd, Sink&& sink) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(errno));
        }
        if (n == 0) return {};
        if (auto r = sink(std::string_view(buf, static_cast<std::size_t>(n))); !r) return r;
    }
}

}  // namespace

StepResult<std::string> read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(system_error(errno));
    std::string content;
    auto read = read_chunks(fd.get(), [&](std::string_view chunk) -> StepResult<void> {
        content.append(chunk);
        return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return content;
}

StepResult<void> write_file(const std::filesystem::path& path, std::string_view content) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return std::unexpected(system_error(errno));
    if (auto r = write_all(fd.get(), content); !r) return r;
    return fd.close();
}

StepResult<void> copy_into(const std::filesystem::path& source, const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::copy_file(source, dir / source.filename(),
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(StepError{ec.message()});
    return {};
}

StepResult<void> copy_regular_into(const std::filesystem::path& source, const std::filesystem::path& dir) {
    // O_NONBLOCK: a FIFO put in the file's place must not hang the run; it is refused below.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) return std::unexpected(system_error(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return std::unexpected(system_error(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(system_error(ENOTSUP));
    const auto target = dir / source.filename();
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return std::unexpected(system_error(errno));
    // The copy keeps the source's permissions, as copy_into does.
    if (::fchmod(out.get(), st.st_mode & 0777) != 0) return std::unexpected(system_error(errno));
    auto copied = read_chunks(in.get(), [&](std::string_view chunk) { return write_all(out.get(), chunk); });
    if (!copied) return copied;
    return out.close();
}

}  // namespace velmora::diagpack
