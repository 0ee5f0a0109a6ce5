/*
 * Picks the profile directory from the environment or the built-in default, without checking that
 * it exists.
 */
#include "platform/profile_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/paths.hpp"

namespace velmora::platform {

std::expected<std::filesystem::path, std::error_code> default_user_profile_directory() {
    // A string_view promises no terminating NUL, which getenv needs, hence the string.
    const char* value = std::getenv(std::string(kProfileDirEnvVar).c_str());
    if (value == nullptr || *value == '\0') return std::filesystem::path(kDefaultProfileDirectory);
    std::filesystem::path dir(value);
    if (!dir.is_absolute()) return std::unexpected(std::error_code(EINVAL, std::generic_category()));
    return dir;
}

}  // namespace velmora::platform
