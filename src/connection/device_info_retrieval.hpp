#pragma once
// What one HSM tells about itself: its answer to the HSM information command together
// with what its connection learned at bring-up. The provider turns it into a DeviceInfo.

#include <cstdint>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/hsm_info_commands.hpp"
#include "connection/hsm_connection.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"

namespace velmora::connection {

inline constexpr std::string_view kDeviceInfoLogTarget = "velmora_provider::ark1::device_info";

// The error of every device information operation.
VELMORA_CATALOG_ERROR(DeviceInfoError, Device, Provider);

struct HsmInformation {
    codec::GetHsmInfoResponse info;
    std::uint64_t partition_value = 0;
    std::uint32_t fips_state = 0;
};

// A firmware answer to the HSM information command: DeviceFailure is the device's own
// fault, TokenNotPresent a lost partition; anything else is ours, boxed.
[[nodiscard]] DeviceInfoError device_info_error_from_firmware_error(core::FirmwareError error);

// Asks the HSM on the management connection, with the throttling retry. A refused answer
// other than InvalidLength counts against the connection's metrics.
[[nodiscard]] boost::asio::awaitable<std::expected<HsmInformation, DeviceInfoError>> retrieve_hsm_information(
    HsmConnection& connection);

}  // namespace velmora::connection
