#pragma once
// Default locations shared by the provider and diagpack (Linux counterparts of the
// Windows program-data and user-profile folders).

#include <string_view>

namespace velmora::platform {

// Folder holding the provider configuration.
inline constexpr std::string_view kConfigDirectory = "/etc/orlinde/velmora";
// Name of the configuration file inside kConfigDirectory.
inline constexpr std::string_view kConfigFileName = "velmora-ksp.cfg";
// Environment variable naming a configuration file that replaces the default.
inline constexpr std::string_view kConfigFileEnvVar = "VELMORA_CONFIG_FILENAME";

// Default user profile directory (the machine-wide profile the key files live under).
inline constexpr std::string_view kDefaultProfileDirectory = "/var/lib/orlinde/velmora/profile";
// Environment variable naming a profile directory that replaces the default.
inline constexpr std::string_view kProfileDirEnvVar = "VELMORA_PROFILE_DIR";
// Environment variable naming the directory of service credentials, one file per target.
inline constexpr std::string_view kCredentialsDirEnvVar = "CREDENTIALS_DIRECTORY";

}  // namespace velmora::platform
