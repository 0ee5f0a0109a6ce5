#pragma once
// Small file helpers reporting failures as StepError with the system's text.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "diagpack/step_error.hpp"

namespace velmora::diagpack {

// Owns a file descriptor; close() reports the close error that the destructor would lose.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] StepResult<void> close();

private:
    int fd_ = -1;
};

// Writes all of `data`, retrying interrupted and short writes.
[[nodiscard]] StepResult<void> write_all(int fd, std::string_view data);

// Whole file as bytes.
[[nodiscard]] StepResult<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `content` into it.
[[nodiscard]] StepResult<void> write_file(const std::filesystem::path& path,
                                          std::string_view content);

// Copies `source` into `dir` under its own file name, replacing a file already there.
[[nodiscard]] StepResult<void> copy_into(const std::filesystem::path& source,
                                         const std::filesystem::path& dir);

// As copy_into, for a regular file only: a link at `source` is refused, never followed.
[[nodiscard]] StepResult<void> copy_regular_into(const std::filesystem::path& source,
                                                 const std::filesystem::path& dir);

}  // namespace velmora::diagpack
