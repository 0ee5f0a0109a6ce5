#pragma once
// A process umask for one scope: files and directories a test makes under umask 000 show
// the modes the code asks for, not what the host's umask leaves of them.

#include <sys/stat.h>
#include <sys/types.h>

namespace velmora::test_support {

class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;
    ~UmaskScope() { ::umask(old_); }

private:
    mode_t old_;
};

// The permission bits of what stands at `path` (not following a link), or -1.
inline int mode_of(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

}  // namespace velmora::test_support
