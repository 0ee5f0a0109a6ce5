#include "platform/directories.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_read.hpp"

namespace velmora::platform {

namespace {

std::error_code os_error(int err) { return std::error_code(err, std::generic_category()); }

// mkdir leaves the umask's bits out; the mode is set on the directory just made, through
// a descriptor, so a link put in its place is never followed.
std::expected<void, std::error_code> set_mode(const std::filesystem::path& dir, mode_t mode) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(os_error(errno));
    if (::fchmod(fd.get(), mode) != 0) return std::unexpected(os_error(errno));
    return {};
}

}  // namespace

std::expected<void, std::error_code> create_directories(const std::filesystem::path& dir, mode_t mode) {
    std::filesystem::path level;
    for (const auto& part : dir) {
        level /= part;
        if (part.empty() || part == level.root_path()) continue;
        if (::mkdir(level.c_str(), mode) == 0) {
            if (auto set = set_mode(level, mode); !set) return set;
            continue;
        }
        if (errno != EEXIST) return std::unexpected(os_error(errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
    return {};
}

}  // namespace velmora::platform
