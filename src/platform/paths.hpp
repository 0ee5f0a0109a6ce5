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

}  // namespace velmora::platform
