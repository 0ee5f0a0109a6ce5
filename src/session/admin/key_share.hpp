#pragma once
// Sharing a key with, or unsharing it from, one user on one HSM. Each HSM numbers its
// users itself, so the user's id is looked up in that HSM's own user list first; a user
// that is not listed, or not of the required type, is refused before anything is sent.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/user_commands.hpp"
#include "connection/hsm_connection.hpp"
#include "core/firmware_error.hpp"
#include "provider/session_errors.hpp"
#include "session/admin/admin_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kKeyShareLogTarget = "velmora_provider::ark1::session::key_share";

// The HSM's return codes the share answer is read by.
inline constexpr std::uint32_t kRetMaxUsers = 192;
inline constexpr std::uint32_t kRetInadequateKeyPermissions = 198;
inline constexpr std::uint32_t kRetKeyNotFound = 208;
inline constexpr std::uint32_t kRetInvalidInput = 129;

enum class ShareOperation : std::uint8_t { Share = 0, Unshare = 1 };
// "share" / "unshare".
[[nodiscard]] std::string_view share_word(ShareOperation operation) noexcept;

[[nodiscard]] session::KeyShareError key_share_error_from_firmware_error(core::FirmwareError error);
// A lost provider or HSM is Device(Disconnected); no matching HSM is ours here,
// Provider(InternalError) with the lookup's text, never an invalid key handle.
[[nodiscard]] session::KeyShareError key_share_error_from_connection_lookup(provider::GetHsmConnectionError error);

// Whether a listed user type fits the required one: equal, or both officer types (2, 3).
[[nodiscard]] bool share_user_type_fits(codec::UserType listed, std::uint32_t required) noexcept;

// A user whose id on this HSM exceeds 16 bits is refused with the UX000 line and
// Provider(InternalError(UnexpectedUserId)); nothing is sent.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::KeyShareError>> share_key_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, std::uint64_t key_handle, std::string user_name,
    std::uint32_t required_user_type, ShareOperation operation);

}  // namespace velmora::session
