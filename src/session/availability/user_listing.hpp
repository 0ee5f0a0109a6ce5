#pragma once
// The users of one HSM, read page by page: each page asks for up to 200 users after the
// largest id seen so far, and the listing is complete at the first page that holds as many
// users as the HSM reports. At most 1025 pages are asked for; a listing still incomplete
// then, or a page that brings no user past the last id while more are reported, fails
// with Provider(FunctionFailed) instead of passing for the whole table.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/policy_errors.hpp"
#include "codec/user_commands.hpp"
#include "connection/hsm_connection.hpp"
#include "core/firmware_error.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

inline constexpr std::string_view kUserListingLogTarget = "velmora_provider::ark1::session::list_users";
// Pages counted before the last one; one more page is asked for after this many.
inline constexpr std::uint32_t kUserListingPageLimit = 1024;

// The first listed record whose name (its used bytes) equals `name` byte for byte, case
// included; nullptr when none does.
[[nodiscard]] const codec::UserRecord* find_user_by_name(std::span<const codec::UserRecord> users,
                                                         std::span<const std::uint8_t> name) noexcept;

// FunctionFailed: Provider(FunctionFailed); DeviceFailure: Device(DeviceError); any other
// answer: ERROR "Received unexpected FirmwareError {}" and Provider(InternalError).
[[nodiscard]] codec::ListError list_error_from_firmware_error(core::FirmwareError error);

// A failed listing inside another operation: its device or provider part, as it is.
template <class Op>
[[nodiscard]] Op operation_error_from_list_error(const codec::ListError& error) {
    if (const auto* device = error.payload_as<core::DeviceError>()) return core::to_operation_error<Op>(*device);
    if (const auto* provider = error.payload_as<core::ProviderError>()) return core::to_operation_error<Op>(*provider);
    return core::to_operation_error<Op>(core::ProviderError::internal(error));
}

// Every user of the HSM, in page order, over the given management session handle.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<codec::UserRecord>, codec::ListError>>
list_users_on_connection(connection::HsmConnection& connection, std::uint32_t session_handle);

// The same over the connection's management session handle.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<codec::UserRecord>, codec::ListError>>
get_users_on_connection(std::shared_ptr<connection::HsmConnection> connection);

}  // namespace velmora::session
