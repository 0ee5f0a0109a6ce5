#pragma once
// User names as the HSM carries them (a 32-byte field, lower case, NUL-terminated) and
// the 289-byte login credential record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/operation_error_blocks.hpp"
#include "marshaling/marshaling_error.hpp"
#include "marshaling/return_codes.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "utils/conversion.hpp"

namespace velmora::marshaling {

inline constexpr std::size_t kUsernameFieldSize = 32;
inline constexpr std::size_t kMaxUsernameLength = 31;
inline constexpr std::size_t kCredentialPasswordSize = 256;
inline constexpr std::size_t kCredentialRecordSize = 1 + kUsernameFieldSize + kCredentialPasswordSize;  // 289

class FixedUsername {
public:
    FixedUsername() = default;
    // The used part of the name.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {buffer_.data(), length_}; }
    // The whole 32-byte wire field.
    [[nodiscard]] const std::array<std::uint8_t, kUsernameFieldSize>& field() const noexcept { return buffer_; }
    [[nodiscard]] std::size_t length() const noexcept { return length_; }
    friend bool operator==(const FixedUsername&, const FixedUsername&) = default;

private:
    friend std::expected<FixedUsername, CredentialError> new_fixed_username(std::string_view name);
    friend std::expected<FixedUsername, utils::ConversionError> read_fixed_username(utils::ByteCursor& cursor);
    std::array<std::uint8_t, kUsernameFieldSize> buffer_{};
    std::size_t length_ = 0;
};

// At most 31 bytes (InvalidUsernameLength(len, 31)), no NUL (NullInUsername); A-Z are
// stored as a-z. An empty name is accepted.
[[nodiscard]] std::expected<FixedUsername, CredentialError> new_fixed_username(std::string_view name);
[[nodiscard]] inline std::span<const std::uint8_t> username_bytes(const FixedUsername& u) noexcept { return u.bytes(); }
[[nodiscard]] std::vector<std::uint8_t> username_to_vec(const FixedUsername& u);
// Reads one 32-byte name field: UndersizedSlice when short, UnexpectedValue wrapping
// InvalidUsernameLength(32, 31) without a NUL, InvalidUTF8; bytes after the NUL are zeroed.
[[nodiscard]] std::expected<FixedUsername, utils::ConversionError> read_fixed_username(utils::ByteCursor& cursor);

// HSM user type byte of a role: CryptoUser 1, Admin 2, UnactivatedAdmin 6; Internal
// cannot be sent (InvalidRole with the role's text, e.g. "Internal(name)").
[[nodiscard]] std::expected<std::uint8_t, CredentialError> hsm_user_type(const core::UserRole& role);

// The login credential record: user type, 32-byte name field, 256-byte password (which
// must be exactly 256 bytes: InvalidPasswordLength(len, 256)). Built in secret memory.
[[nodiscard]] std::expected<secret_alloc::SecretVec, CredentialError> credential_record(
    const core::UserRole& role, std::string_view name, secret_alloc::SecretVec password);

// Length of the zero padding that follows the password block (and the optional 256-byte
// block) in a login request, so that they fill 484 bytes. A block too long for that is
// refused (0x4000021C) before anything is laid out.
inline constexpr std::size_t kLoginSecretArea = 484;
inline constexpr std::size_t kLoginExtraBlockSize = 256;
[[nodiscard]] std::expected<std::size_t, ReturnCode> login_padding_length(std::size_t password_block_len,
                                                                          bool with_extra_block) noexcept;

// Success when `text` matches `pattern` (anchored as written); else `error_text`, or
// "UX000: {}" when the pattern does not compile.
[[nodiscard]] std::expected<void, std::string> check_with_pattern(std::string_view pattern, std::string_view text,
                                                                  std::string_view error_text);
// Only a-z, A-Z, 0-9 and _, at least one.
[[nodiscard]] bool check_username_chars(std::string_view name);

}  // namespace velmora::marshaling
