#pragma once
// Asks one HSM whether it holds a key, by the key's HSM handle.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "connection/hsm_connection.hpp"
#include "core/firmware_error.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kFindByHsmHandleLogTarget =
    "velmora_provider::ark1::session::key_management::find::find_key_by_hsm_handle";

// InvalidObject, InvalidKey and KeyNotFound: the HSM does not hold the handle; but not
// KeyNotFound for RET_KEY_ACCESS_DENIED (198), a key held and refused to this user.
[[nodiscard]] bool means_not_on_this_hsm(const core::FirmwareError& error) noexcept;

// The key built for this connection, nothing (not on this HSM), or the request's failure.
// Only the low 32 bits of the handle can be asked for; the answer is compared with the
// whole handle, so a handle above 32 bits that the HSM lists under its low bits reads as
// not held.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<HsmKey>, session::FindKeyError>>
find_key_by_hsm_handle(std::shared_ptr<connection::HsmConnection> connection, std::uint32_t session_handle,
                       std::uint64_t hsm_handle);

// A refused lookup: a throttled answer is Device(Throttled), anything else Internal.
[[nodiscard]] session::FindKeyError find_key_error_from_firmware_error(core::FirmwareError error);

}  // namespace velmora::session
