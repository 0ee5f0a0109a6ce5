#pragma once
// The default user profile directory: VELMORA_PROFILE_DIR when set and not empty,
// else /var/lib/orlinde/velmora/profile.

#include <expected>
#include <filesystem>
#include <system_error>

namespace velmora::platform {

// Fails with EINVAL when the variable holds a relative path: key files must not
// depend on the process's working directory.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> default_user_profile_directory();

}  // namespace velmora::platform
