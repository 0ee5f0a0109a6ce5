#pragma once
// Request builders of the commands that open and describe an HSM session: login,
// logout, authorize session, application initialise, partition and HSM information.
// Each takes its command's argument record, lays out its input records, fills one
// descriptor and assembles it (build only); the result is its BuildResult.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/return_codes.hpp"

namespace velmora::marshaling {

// HSM user types carried by the login and user commands.
inline constexpr std::uint32_t kUserTypeCryptoUser = 1;
inline constexpr std::uint32_t kUserTypeCryptoOfficer = 2;
inline constexpr std::uint32_t kUserTypePco = 3;
inline constexpr std::uint32_t kUserType2faCryptoUser = 4;
inline constexpr std::uint32_t kUserTypeApplianceUser = 5;
inline constexpr std::uint32_t kUserTypePreOfficer = 6;

inline constexpr std::uint16_t kOpLogin = 0x0D;
inline constexpr std::uint16_t kOpLogout = 0x0E;
inline constexpr std::uint16_t kOpAuthorizeSession = 0xDD;
inline constexpr std::uint16_t kOpAppInitialize = 0x92;
inline constexpr std::uint16_t kOpGetPartitionInfo = 0xA2;
inline constexpr std::uint16_t kOpGetHsmInfo = 0x94;

inline constexpr std::size_t kLoginRecordSize = 64;
inline constexpr std::size_t kLoginInputTotal = 549;
inline constexpr std::size_t kAppInitializeOutputSize = 20;
inline constexpr std::size_t kPartitionInfoOutputSize = 264;
inline constexpr std::size_t kHsmInfoOutputSize = 748;
inline constexpr std::size_t kPartitionNameFieldSize = 16;

// The 64-byte record that opens login and the user commands: flags at 8, masked session
// at 12, user type at 20, name length at 24, name field (32) at 28, password block length
// at 60; all big-endian.
[[nodiscard]] std::array<std::uint8_t, kLoginRecordSize> login_record(std::uint32_t flags, std::uint32_t session_handle,
                                                                      std::uint32_t user_type,
                                                                      std::span<const std::uint8_t> user_name,
                                                                      std::uint32_t user_name_len,
                                                                      std::uint32_t password_block_len) noexcept;

// Login (0x0D). `user_name` and `password_block` absent stand for missing arguments;
// `user_name_len` must equal the name's length counted up to 32 bytes. The optional
// 256-byte block, the password block and zero padding fill 484 bytes; `tail_byte` travels
// as the last one-byte input. `limit` is the optional u16 limit value (at most 128).
struct LoginArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t user_type = 0;
    std::optional<std::span<const std::uint8_t>> user_name{};
    std::uint32_t user_name_len = 0;
    std::optional<std::span<const std::uint8_t>> password_block{};
    std::optional<std::span<const std::uint8_t, 256>> extra_block{};
    std::uint8_t tail_byte = 0;
    std::optional<std::uint16_t> limit{};
};
[[nodiscard]] BuildResult build_login_request(const LoginArgs& args, AssembledRequest& result);

// Payload size of a login request, so that it can be assembled into secret memory:
// the fixed part, one descriptor per buffer and the 549 input bytes.
[[nodiscard]] std::size_t login_request_payload_size(std::size_t password_block_len, bool with_extra_block) noexcept;

// Logout (0x0E): a 20-byte record with the session at 12.
struct LogoutArgs {
    std::uint32_t session_handle = 0;
};
[[nodiscard]] BuildResult build_logout_request(const LogoutArgs& args, AssembledRequest& result);

// Authorize session (0xDD): a 24-byte record, session at 12, authorization value at 20.
struct AuthorizeSessionArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t authorization = 0;
};
[[nodiscard]] BuildResult build_authorize_session_request(const AuthorizeSessionArgs& args,
                                                          AssembledRequest& result);

// Application initialise (0x92): first value at most 3 (else 0x40000235), the second is
// not sent, third at most 1; the partition name (required) in a 16-byte field. No session.
struct AppInitializeArgs {
    std::uint32_t first_value = 0;
    std::uint32_t second_value = 0;
    std::uint32_t third_value = 0;
    std::optional<std::string_view> partition_name{};
};
[[nodiscard]] BuildResult build_app_initialize_request(const AppInitializeArgs& args, AssembledRequest& result);

// Get partition information (0xA2): name required, length 1 to 15.
struct GetPartitionInfoArgs {
    std::uint32_t session_handle = 0;
    std::optional<std::span<const std::uint8_t>> partition_name{};
    std::uint32_t name_len = 0;
};
[[nodiscard]] BuildResult build_get_partition_info_request(const GetPartitionInfoArgs& args,
                                                           AssembledRequest& result);

// Get HSM information: opcode and class from the caller, param_a = request parameter & 3,
// no input and one 748-byte output.
struct GetHsmInfoArgs {
    std::uint32_t session_handle = 0;
    std::uint16_t request_parameter = 0;
    std::uint16_t cls = kClassManagement;
    std::uint16_t opcode = kOpGetHsmInfo;
};
[[nodiscard]] BuildResult build_get_hsm_info_request(const GetHsmInfoArgs& args, AssembledRequest& result);

}  // namespace velmora::marshaling
