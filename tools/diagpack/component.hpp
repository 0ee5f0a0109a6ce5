#pragma once
// The client component whose support information diagpack gathers.

#include <string_view>

#include "platform/paths.hpp"

namespace velmora::diagpack {

struct SupportComponent {
    // Directory under the temporary directory, and top-level name inside the archive.
    std::string_view output_dir_name;
    // Configuration file name inside the configuration directory.
    std::string_view config_file_name;
    // Used in messages and in the package record's file name.
    std::string_view short_name;
    // Name of the installed package in the system package database.
    std::string_view package_name;
};

// The key storage provider, the only component this program collects.
inline constexpr SupportComponent kKspComponent{
    .output_dir_name = "ksp-data",
    .config_file_name = platform::kConfigFileName,
    .short_name = "ksp",
    .package_name = "velmora-ksp",
};

}  // namespace velmora::diagpack
