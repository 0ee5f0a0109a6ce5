#pragma once
// Creating a directory with its missing parents under an explicit mode: a level the call
// creates gets exactly `mode`, whatever the process's umask, so a host that runs with a
// wide umask never leaves a directory of ours writable by other accounts. Levels that
// exist already are left as they are.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <system_error>

namespace velmora::platform {

// Fails with the first level's system error, or ENOTDIR when `dir` names something else.
[[nodiscard]] std::expected<void, std::error_code> create_directories(const std::filesystem::path& dir, mode_t mode);

}  // namespace velmora::platform
