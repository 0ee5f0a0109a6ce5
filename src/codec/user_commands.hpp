#pragma once
// Login, logout and the HSM user commands: create user, change password, delete user,
// list users (paged) and register a user's public quorum key. Requests that carry a
// password are assembled in secret memory, which is wiped when the request goes.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/management_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"
#include "marshaling/username.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "utils/conversion.hpp"

namespace velmora::codec {

inline constexpr std::string_view kUserLogTarget = "velmora_codec::user";

enum class UserType : std::uint32_t {
    QX_CRYPTO_USER = 1,
    QX_CRYPTO_OFFICER = 2,
    QX_CRYPTO_PCO = 3,
    QX_2FA_CRYPTO_USER = 4,
    QX_APPLIANCE_USER = 5,
    QX_CRYPTO_PRE_OFFICER = 6,
};
[[nodiscard]] std::string_view name_of(UserType v) noexcept;
// 1 to 6, else "Invalid numerical value of {} for enum UserType".
[[nodiscard]] std::expected<UserType, utils::ConversionError> user_type_from(std::uint32_t v);

inline constexpr std::size_t kModulusSize = 256;
inline constexpr std::size_t kMaxExponentSize = 256;
inline constexpr std::size_t kMaxQuorumTokenLength = 245;
inline constexpr std::uint32_t kMaxLastUserId = 1024;
inline constexpr std::uint32_t kUsersPerPage = 200;
inline constexpr std::uint16_t kListUsersOpcode = 0xFD;

// An RSA public key as two big-endian magnitudes.
struct UserPublicKey {
    std::vector<std::uint8_t> modulus;
    std::vector<std::uint8_t> exponent;
};
using TokenSignature = std::array<std::uint8_t, 256>;
// A public key together with the token signature that always goes with it.
struct SignedPublicKey {
    UserPublicKey key;
    TokenSignature token_signature{};
};

// The 512-byte wire form: the modulus, then the exponent right-aligned in 256 bytes.
// The lengths must have been checked (256 and at most 256).
[[nodiscard]] std::array<std::uint8_t, 512> public_key_block(const UserPublicKey& key);

struct UserRecord {
    std::uint32_t user_id = 0;
    UserType user_type = UserType::QX_CRYPTO_USER;
    marshaling::FixedUsername username;
    std::uint32_t status_value = 0;  // low 30 bits of the status word
    bool status_bit30 = false;
    bool status_high = false;  // the status word is 0x40000000 or more
    friend bool operator==(const UserRecord&, const UserRecord&) = default;
};

struct UsersPage {
    std::vector<UserRecord> users;
    std::uint32_t reported_count = 0;
};

VELMORA_CATALOG_ERROR(CreateUserRequestError, InternalError /* inner */, InvalidPasswordLength /* length */,
                      InvalidUsername);
VELMORA_CATALOG_ERROR(ChangePasswordRequestError, InternalError /* inner */, InvalidPasswordLength /* length */,
                      InvalidModulusLength /* length, required */, InvalidExponentLength /* length, maximum */);
VELMORA_CATALOG_ERROR(ListUsersRequestError, InternalError /* inner */, InvalidLastUserId /* id, maximum */);

// Whether the name is one or more of a-z, A-Z, 0-9 and _.
[[nodiscard]] bool check_username_characters(std::span<const std::uint8_t> name);

// Login (0x0D) with the password block the session layer prepared (1 byte at least) and
// the optional 256-byte block of the credentials.
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, codec::CreateLoginRequestError> create_login_request(
    std::uint32_t session_handle, UserType user_type, const marshaling::FixedUsername& username,
    secret_alloc::SecretVec password_block, std::optional<std::span<const std::uint8_t, 256>> extra_block = std::nullopt);

[[nodiscard]] std::expected<marshaling::HsmRequest, codec::CreateLogoutRequestError> create_logout_request(
    std::uint32_t session_handle);

[[nodiscard]] std::expected<marshaling::SecretHsmRequest, CreateUserRequestError> create_create_user_request(
    std::uint32_t session_handle, UserType user_type, const marshaling::FixedUsername& username,
    secret_alloc::SecretVec password);

// `public_key`, when given, travels as its 512-byte block followed by its token signature.
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, ChangePasswordRequestError> create_change_password_request(
    std::uint32_t session_handle, UserType user_type, const marshaling::FixedUsername& username,
    secret_alloc::SecretVec password, const SignedPublicKey* public_key = nullptr);

[[nodiscard]] std::expected<marshaling::HsmRequest, codec::CreateDeleteUserRequestError> create_delete_user_request(
    std::uint32_t session_handle, UserType user_type, const marshaling::FixedUsername& username);

// A page of up to 200 users after `last_user_id` (at most 1024).
[[nodiscard]] std::expected<marshaling::HsmRequest, ListUsersRequestError> create_list_users_request(
    std::uint32_t session_handle, std::uint32_t last_user_id);

[[nodiscard]] std::expected<marshaling::HsmRequest, codec::CreateRegisterQuorumKeyRequestError>
create_register_m_of_n_key_request(std::uint32_t session_handle, UserType user_type,
                                   const marshaling::FixedUsername& username, std::span<const std::uint8_t> token,
                                   const UserPublicKey& public_key, const TokenSignature& token_signature);

[[nodiscard]] std::expected<void, core::FirmwareError> process_login_response(marshaling::HsmResponse response);
[[nodiscard]] std::expected<void, core::FirmwareError> process_logout_response(marshaling::HsmResponse response);
[[nodiscard]] std::expected<void, core::FirmwareError> process_create_user_response(marshaling::HsmResponse response);
[[nodiscard]] std::expected<void, core::FirmwareError> process_change_password_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<void, core::FirmwareError> process_delete_user_response(marshaling::HsmResponse response);
[[nodiscard]] std::expected<void, core::FirmwareError> process_register_m_of_n_key_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<UsersPage, core::FirmwareError> process_list_users_response(
    marshaling::HsmResponse response);

}  // namespace velmora::codec
