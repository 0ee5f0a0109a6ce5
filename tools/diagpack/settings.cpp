#include "diagpack/settings.hpp"

#include <sys/utsname.h>

#include <cstdlib>

#include "platform/paths.hpp"

namespace velmora::diagpack {

std::filesystem::path system_temp_dir() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
    return "/tmp";
}

std::optional<std::string> uname_release() {
    struct utsname names {};
    if (::uname(&names) != 0 || names.release[0] == '\0') return std::nullopt;
    return std::string(names.release);
}

CollectorSettings CollectorSettings::from_system() {
    return CollectorSettings{
        .temp_dir = system_temp_dir(),
        .config_dir = std::filesystem::path(platform::kConfigDirectory),
        .dpkg_status_file = "/var/lib/dpkg/status",
        .os_release_file = "/etc/os-release",
        .kernel_release = uname_release,
    };
}

}  // namespace velmora::diagpack
