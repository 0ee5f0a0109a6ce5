/*
 * Reads a regular file into memory supplied by the caller, and implements the closing side of the
 * descriptor owner. The path is opened first; type, permission bits and size are then judged from
 * that open descriptor, and the bytes go straight into the sink. On an error after the first
 * resize the sink keeps its size and any bytes already read, so its owner has to discard or wipe
 * them.
 */
#include "platform/file_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace velmora::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // The exchange leaves other at -1, so its destructor closes nothing.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

// With no descriptor held, this passes -1 to the system and returns -1 with EBADF.
int UniqueFd::close() noexcept {
    // Linux releases the descriptor even when close fails, so it is never closed twice.
    return ::close(std::exchange(fd_, -1));
}

namespace detail {
namespace {

std::unexpected<FileReadError> fault(FileReadError::Kind kind, mode_t mode = 0) {
    return std::unexpected(FileReadError{kind, 0, mode});
}

std::unexpected<FileReadError> os_fault(int error, mode_t mode = 0) {
    return std::unexpected(FileReadError{FileReadError::Kind::Os, error, mode});
}

}  // namespace

std::expected<void, FileReadError> read_regular_file(int dir_fd, std::string_view path,
                                                     const FileReadOptions& options, ByteSink sink) {
    using Kind = FileReadError::Kind;
    // openat takes a C string, so a path of "a", NUL, "b" would open "a".
    if (path.find('\0') != std::string_view::npos) return fault(Kind::NulInPath);
    const std::string name(path);
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check refuses it next.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (options.follow_symlinks ? 0 : O_NOFOLLOW);
    const UniqueFd fd(::openat(dir_fd, name.c_str(), flags));
    if (!fd.ok()) return os_fault(errno);

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_fault(errno);
    const mode_t mode = st.st_mode;
    if (S_ISDIR(mode)) return fault(Kind::Directory, mode);
    if (!S_ISREG(mode)) return fault(Kind::NotRegular, mode);
    if ((mode & options.refused_mode_bits) != 0) return fault(Kind::RefusedMode, mode);
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > options.max_size) return fault(Kind::TooLarge, mode);

    // One byte beyond the expected size shows whether the file grew meanwhile.
    const std::size_t ceiling = options.max_size < SIZE_MAX ? options.max_size + 1 : SIZE_MAX;
    // A 100-byte file gets 101 bytes of room: 100 arrive, the next read returns 0, and the buffer
    // never grows.
    std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
    std::size_t total = 0;
    std::uint8_t* data = sink.resize(sink.buffer, capacity);
    if (data == nullptr) return fault(Kind::TooLarge, mode);
    for (;;) {
        if (total == capacity) {
            // With max_size 100 and a file first seen at 40 bytes, capacity goes 41, 82, 101;
            // filling all 101 proves the file is over the limit.
            if (capacity > options.max_size) return fault(Kind::TooLarge, mode);
            capacity = capacity > ceiling / 2 ? ceiling : capacity * 2;
            // Growing may move the bytes, so data is fetched again while total stays valid as an
            // offset.
            data = sink.resize(sink.buffer, capacity);
            if (data == nullptr) return fault(Kind::TooLarge, mode);
        }
        const ssize_t n = ::read(fd.get(), data + total, capacity - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_fault(errno, mode);
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    sink.resize(sink.buffer, total);  // shrinks: always taken
    return {};
}

}  // namespace detail
}  // namespace velmora::platform
