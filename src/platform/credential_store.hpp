#pragma once
// Generic credentials of the service: one file per target name in the directory named
// by CREDENTIALS_DIRECTORY, the user name on its first line and the password on the
// second. The file must be a regular file readable by its owner only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/file_read.hpp"
#include "platform/memory_lock.hpp"

namespace velmora::platform {

namespace detail {

// Where the two lines lie in a credential file's bytes.
struct CredentialLines {
    std::size_t user_end = 0;
    std::size_t password_begin = 0;
    std::size_t password_end = 0;
};

// Reads the file filed under `target` straight into the sink, sized once so that no
// growing buffer copies the secret; nothing when it is absent or unusable.
[[nodiscard]] std::optional<CredentialLines> read_generic_credential(std::string_view target, ByteSink sink);

}  // namespace detail

// One credential as read from its file, held in a Buffer with resize() and data(): a
// plain vector, wiped when it is destroyed, or secret storage, which wipes itself.
template <class Buffer = std::vector<char>>
class BasicGenericCredential {
public:
    // The moved-from credential keeps no lines: they would point into its emptied buffer.
    BasicGenericCredential(BasicGenericCredential&& other) noexcept
        : bytes_(std::move(other.bytes_)), lines_(std::exchange(other.lines_, {})) {
        other.bytes_.clear();
    }
    BasicGenericCredential& operator=(BasicGenericCredential&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
            lines_ = std::exchange(other.lines_, {});
        }
        return *this;
    }
    BasicGenericCredential(const BasicGenericCredential&) = delete;
    BasicGenericCredential& operator=(const BasicGenericCredential&) = delete;
    ~BasicGenericCredential() { wipe(); }

    // The first line; nothing when it is empty.
    [[nodiscard]] std::optional<std::string_view> user_name() const noexcept {
        if (lines_.user_end == 0) return std::nullopt;
        return std::string_view(text(), lines_.user_end);
    }
    // The second line; nothing when the file has none or it is empty.
    [[nodiscard]] std::optional<std::string_view> password() const noexcept {
        if (lines_.password_end <= lines_.password_begin) return std::nullopt;
        return std::string_view(text() + lines_.password_begin, lines_.password_end - lines_.password_begin);
    }

    // See read_generic_credential.
    [[nodiscard]] static std::optional<BasicGenericCredential> read(std::string_view target) {
        BasicGenericCredential cred;
        auto lines = detail::read_generic_credential(target, detail::sink_of(cred.bytes_));
        if (!lines) return std::nullopt;
        cred.lines_ = *lines;
        return cred;
    }

private:
    BasicGenericCredential() = default;
    [[nodiscard]] const char* text() const noexcept { return reinterpret_cast<const char*>(bytes_.data()); }
    void wipe() noexcept {
        if constexpr (std::is_same_v<Buffer, std::vector<char>>) {
            if (bytes_.capacity() != 0) secure_wipe(bytes_.data(), bytes_.capacity());
        }
    }

    Buffer bytes_;  // the file's content
    detail::CredentialLines lines_;
};

using GenericCredential = BasicGenericCredential<>;

// The credential filed under `target`, or nothing when the directory or file is
// absent or unusable: a file readable by group or others is refused with a warning,
// as are links, non-regular files and text that is not UTF-8.
template <class Buffer = std::vector<char>>
[[nodiscard]] std::optional<BasicGenericCredential<Buffer>> read_generic_credential(std::string_view target) {
    return BasicGenericCredential<Buffer>::read(target);
}

}  // namespace velmora::platform
