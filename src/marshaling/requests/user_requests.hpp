#pragma once
// Request builders of the HSM user commands: create user, change user password,
// register an M-of-N public key, delete user and list users. The first four open with
// the 64-byte login record; every builder takes its command's argument record, checks it
// before it lays anything out and returns its BuildResult.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/return_codes.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpCreateUser = 0x03;
inline constexpr std::uint16_t kOpModifyUser = 0x09;
inline constexpr std::uint16_t kOpDeleteUser = 0xA1;
inline constexpr std::uint16_t kOpListUsers = 0xFD;

inline constexpr std::size_t kPublicKeyBlockSize = 512;
inline constexpr std::size_t kTokenSignatureSize = 256;
inline constexpr std::size_t kNameTextRecordSize = 84;
inline constexpr std::size_t kUserRecordSize = 44;
inline constexpr std::size_t kListUsersHeadSize = 24;
inline constexpr std::uint32_t kMaxListUsersStart = 1024;
inline constexpr std::uint32_t kMaxListUsersCount = 200;

using OptionalBytes = std::optional<std::span<const std::uint8_t>>;
using OptionalKeyBlock = std::optional<std::span<const std::uint8_t, kPublicKeyBlockSize>>;
using OptionalSignature = std::optional<std::span<const std::uint8_t, kTokenSignatureSize>>;

// Optional extra block of create user, sent behind a 12-byte prefix {0, value, length + 12}.
struct CreateUserExtra {
    std::span<const std::uint8_t> block;
    std::uint32_t value = 0;
};
// Optional name text (1 to 15 characters), sent as an 84-byte record {length, 80-byte field}.
struct NameText {
    std::span<const std::uint8_t> text;
    std::uint32_t length = 0;
};

// Create user (0x03). `user_name` must hold only 0-9, A-Z, a-z and _ (else 0x81).
struct CreateUserArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t user_type = 0;
    OptionalBytes user_name{};
    std::uint32_t user_name_len = 0;
    OptionalBytes password_block{};
    OptionalKeyBlock key_block{};
    OptionalSignature signature_block{};
    std::optional<CreateUserExtra> extra{};
    std::optional<NameText> name_text{};
};
[[nodiscard]] BuildResult build_create_user_request(const CreateUserArgs& args, AssembledRequest& result);

// Change user password (0x09). The password block is required and not empty.
struct ChangePasswordArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t user_type = 0;
    OptionalBytes user_name{};
    std::uint32_t user_name_len = 0;
    OptionalBytes password_block{};
    OptionalKeyBlock key_block{};
    OptionalSignature signature_block{};
    std::optional<NameText> name_text{};
    std::uint8_t flag_byte = 0;
};
[[nodiscard]] BuildResult build_change_password_request(const ChangePasswordArgs& args, AssembledRequest& result);

// Register an M-of-N public key (0x09 with flags 0x10): the data block (required, not
// empty) takes the place of the password block.
struct RegisterMOfNKeyArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t user_type = 0;
    OptionalBytes user_name{};
    std::uint32_t user_name_len = 0;
    OptionalBytes data_block{};
    OptionalKeyBlock key_block{};
    OptionalSignature signature_block{};
};
[[nodiscard]] BuildResult build_register_m_of_n_key_request(const RegisterMOfNKeyArgs& args,
                                                            AssembledRequest& result);

// Delete user (0xA1): the login record with password length 0, then the name text record.
struct DeleteUserArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t user_type = 0;
    OptionalBytes user_name{};
    std::uint8_t user_name_len = 0;
    std::optional<NameText> name_text{};
};
[[nodiscard]] BuildResult build_delete_user_request(const DeleteUserArgs& args, AssembledRequest& result);

// List users (0xFD): start index 0 to 1024, count (required) at most 200. Outputs the
// 24-byte head and, when an area is given, count x 44 bytes.
struct ListUsersArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t start_index = 0;
    std::span<std::uint8_t> user_area{};
    std::optional<std::uint32_t> count{};
};
[[nodiscard]] BuildResult build_list_users_request(const ListUsersArgs& args, AssembledRequest& result);

}  // namespace velmora::marshaling
