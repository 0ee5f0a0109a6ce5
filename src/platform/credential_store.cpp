#include "platform/credential_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/file_read.hpp"
#include "platform/log.hpp"
#include "platform/memory_lock.hpp"
#include "platform/paths.hpp"

namespace velmora::platform {

namespace {

constexpr std::string_view kTarget = "velmora_platform::credential_store";
// A user name and a password; anything larger is not a credential file.
constexpr std::size_t kMaxCredentialFile = 64 * 1024;

bool is_utf8(const char* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(p[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < extra + 1) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(p[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

bool is_plain_name(std::string_view name) noexcept {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

namespace detail {

std::optional<CredentialLines> read_generic_credential(std::string_view target, ByteSink sink) {
    // secure_getenv, as for the other credential variables: a set-user-id host must not
    // take the folder its credentials come from from its caller.
    const char* dir = ::secure_getenv(std::string(kCredentialsDirEnvVar).c_str());
    if (dir == nullptr || *dir == '\0' || !is_plain_name(target)) return std::nullopt;

    const UniqueFd dir_fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) return std::nullopt;
    const UniqueFd fd(::openat(dir_fd.get(), std::string(target).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        log(spdlog::level::warn, kTarget, "Ignoring credential file for {}: it is readable by group or others (mode {:04o})",
            target, st.st_mode & 07777);
        return std::nullopt;
    }
    if (static_cast<std::size_t>(st.st_size) > kMaxCredentialFile) return std::nullopt;

    // Sized once up front so the secret is never copied by a growing buffer.
    const auto capacity = static_cast<std::size_t>(st.st_size);
    auto* data = reinterpret_cast<char*>(sink.resize(sink.buffer, capacity));
    if (data == nullptr && capacity != 0) return std::nullopt;
    std::size_t got = 0;
    while (got < capacity) {
        const ssize_t n = ::read(fd.get(), data + got, capacity - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    const std::size_t size = got;
    if (!is_utf8(data, size)) return std::nullopt;

    CredentialLines cred;
    const std::string_view text(data, size);
    auto line_end = [&](std::size_t from) {
        std::size_t nl = text.find('\n', from);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        if (end > from && text[end - 1] == '\r') --end;
        return std::pair{end, nl};
    };
    const auto [user_end, nl] = line_end(0);
    cred.user_end = user_end;
    if (nl != std::string_view::npos) {
        cred.password_begin = nl + 1;
        cred.password_end = line_end(nl + 1).first;
    }
    return cred;
}

}  // namespace detail

}  // namespace velmora::platform
