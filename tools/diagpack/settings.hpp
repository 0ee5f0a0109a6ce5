#pragma once
// Where diagpack looks for things on this machine; tests point these at a scratch tree.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora::diagpack {

struct CollectorSettings {
    // Holds the output directory and the archive.
    std::filesystem::path temp_dir;
    // Holds the component's configuration file.
    std::filesystem::path config_dir;
    // The package manager's record of installed packages.
    std::filesystem::path dpkg_status_file;
    // Operating-system identification (PRETTY_NAME).
    std::filesystem::path os_release_file;
    // The running kernel's release; nullopt when it cannot be read.
    std::function<std::optional<std::string>()> kernel_release;

    // This machine: TMPDIR or /tmp, the provider's default configuration directory,
    // /var/lib/dpkg/status, /etc/os-release and uname.
    [[nodiscard]] static CollectorSettings from_system();
};

// TMPDIR when set and not empty, else /tmp.
[[nodiscard]] std::filesystem::path system_temp_dir();

// The kernel release that uname reports.
[[nodiscard]] std::optional<std::string> uname_release();

}  // namespace velmora::diagpack
