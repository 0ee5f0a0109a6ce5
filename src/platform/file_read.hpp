#pragma once
// Reading a whole small file that configuration or deployment names: regular files only,
// never past a size limit, and without waiting on a FIFO planted where the file should be.

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::platform {

// Owns a file descriptor and closes it on every way out.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool ok() const noexcept { return fd_ >= 0; }
    // Hands the descriptor over (e.g. to fdopendir) without closing it.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes now and reports what the destructor cannot: 0, or -1 with errno set.
    int close() noexcept;

private:
    int fd_ = -1;
};

struct FileReadOptions {
    // Larger files are refused, including one that grows past it while being read.
    std::size_t max_size = 0;
    // false: a symbolic link as the last component fails with ELOOP.
    bool follow_symlinks = true;
    // Permission bits the file must not carry, e.g. S_IRWXG | S_IRWXO for a private key.
    mode_t refused_mode_bits = 0;
};

struct FileReadError {
    enum class Kind {
        Os,           // a system call failed with os_error (ENOENT, ELOOP, EACCES, ...)
        NulInPath,    // the path holds a NUL byte and could name another file
        Directory,
        NotRegular,   // FIFO, socket, device
        RefusedMode,  // carries one of the refused permission bits
        TooLarge,
    };
    Kind kind = Kind::Os;
    int os_error = 0;
    // The file's mode, once it was opened.
    mode_t mode = 0;
};

namespace detail {

// A growable destination: `resize` sets the size and returns the (possibly moved) data,
// or null when the buffer cannot hold that size.
struct ByteSink {
    void* buffer;
    std::uint8_t* (*resize)(void* buffer, std::size_t size);
};

[[nodiscard]] std::expected<void, FileReadError> read_regular_file(int dir_fd, std::string_view path,
                                                                   const FileReadOptions& options, ByteSink sink);

// The sink of a Buffer with resize() and data() (a byte vector, or secret storage).
template <class Buffer>
[[nodiscard]] ByteSink sink_of(Buffer& out) {
    return ByteSink{&out, [](void* buffer, std::size_t size) -> std::uint8_t* {
                        auto& b = *static_cast<Buffer*>(buffer);
                        if constexpr (std::is_void_v<decltype(b.resize(size))>) {
                            b.resize(size);
                        } else if (!b.resize(size)) {
                            return nullptr;  // secret storage refuses what it cannot hold
                        }
                        return reinterpret_cast<std::uint8_t*>(b.data());
                    }};
}

}  // namespace detail

// The whole content of the regular file `path`, relative to `dir_fd` (AT_FDCWD: the
// working directory), into a Buffer with resize() and data() (a byte vector, or secret
// storage for key material). Checks are made on the opened file, so that the file cannot
// be swapped between check and read. The buffer grows only if the file grows meanwhile.
template <class Buffer = std::vector<std::uint8_t>>
[[nodiscard]] std::expected<Buffer, FileReadError> read_regular_file(int dir_fd, std::string_view path,
                                                                     const FileReadOptions& options) {
    Buffer out;
    if (auto read = detail::read_regular_file(dir_fd, path, options, detail::sink_of(out)); !read) {
        return std::unexpected(read.error());
    }
    return out;
}

}  // namespace velmora::platform
