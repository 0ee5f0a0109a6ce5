#pragma once
// What the sign, verify and decrypt commands share: an opened key for the command's run,
// hexadecimal and file arguments, and the padding records built from the options.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ksp_router/router.hpp"

namespace velmora::ksp_router {

using Bytes = std::vector<std::uint8_t>;

// A key opened by name through the table, freed when it goes.
class OpenedKey {
public:
    OpenedKey(Session& session, const std::string& name);
    OpenedKey(const OpenedKey&) = delete;
    OpenedKey& operator=(const OpenedKey&) = delete;
    ~OpenedKey();

    [[nodiscard]] SECURITY_STATUS status() const noexcept { return status_; }
    [[nodiscard]] platform::NCRYPT_KEY_HANDLE handle() const noexcept { return handle_; }

private:
    Session& session_;
    platform::NCRYPT_KEY_HANDLE handle_ = 0;
    SECURITY_STATUS status_ = platform::ERROR_SUCCESS;
};

// Pairs of hexadecimal digits, either case; nothing for anything else.
[[nodiscard]] std::optional<Bytes> from_hex(std::string_view text);
[[nodiscard]] std::optional<Bytes> read_file(const std::string& path);
[[nodiscard]] bool write_file(const std::string& path, const Bytes& bytes);

// The padding of a signature or a verification: none (ECDSA), pkcs1 or pss, its digest
// name (none when not given) and the PSS salt (the hash's length when not given).
struct SignPadding {
    platform::DWORD flags = 0;
    std::u16string digest;
    bool has_digest = false;
    platform::BCRYPT_PKCS1_PADDING_INFO pkcs1{};
    platform::BCRYPT_PSS_PADDING_INFO pss{};

    // The record to hand over; null for none.
    [[nodiscard]] void* record() noexcept;
};

// Fills `out` from the options; false for an unknown padding name.
[[nodiscard]] bool make_sign_padding(const std::string& padding, const std::optional<std::string>& digest,
                                     const std::optional<std::uint32_t>& salt, std::size_t hash_length,
                                     SignPadding& out);

}  // namespace velmora::ksp_router
