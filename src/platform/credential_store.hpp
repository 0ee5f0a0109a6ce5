#pragma once
// Generic credentials of the service: one file per target name in the directory named
// by CREDENTIALS_DIRECTORY, the user name on its first line and the password on the
// second. The file must be a regular file readable by its owner only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

// One credential as read from its file. The bytes are wiped when it is destroyed.
class GenericCredential {
public:
    GenericCredential(GenericCredential&& other) noexcept;
    GenericCredential& operator=(GenericCredential&& other) noexcept;
    GenericCredential(const GenericCredential&) = delete;
    GenericCredential& operator=(const GenericCredential&) = delete;
    ~GenericCredential();

    // The first line; nothing when it is empty.
    [[nodiscard]] std::optional<std::string_view> user_name() const noexcept;
    // The second line; nothing when the file has none or it is empty.
    [[nodiscard]] std::optional<std::string_view> password() const noexcept;

private:
    friend std::optional<GenericCredential> read_generic_credential(std::string_view target);
    GenericCredential() = default;
    void wipe() noexcept;

    std::vector<char> bytes_;  // the file's content
    std::size_t user_end_ = 0;
    std::size_t password_begin_ = 0;
    std::size_t password_end_ = 0;
};

// The credential filed under `target`, or nothing when the directory or file is
// absent or unusable: a file readable by group or others is refused with a warning,
// as are links, non-regular files and text that is not UTF-8.
[[nodiscard]] std::optional<GenericCredential> read_generic_credential(std::string_view target);

}  // namespace velmora::platform
