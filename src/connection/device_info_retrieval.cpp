/*
 * Runs the HSM information command on one connection and turns each failure along the way into a
 * DeviceInfoError. The session handle is taken first, the request is encoded for it, sent and
 * decoded, and only then is the connection looked at again for the partition value and FIPS state
 * that complete the result. Firmware errors take a path of their own, through the metrics count
 * and then the mapping; the others are converted where they occur.
 */
#include "connection/device_info_retrieval.hpp"

#include <utility>

#include "connection/request_loop.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"

namespace velmora::connection {

using core::Row;
using platform::LogLevel;
using core::rows_complete;

namespace {

namespace device_info_rows {
using Kind = DeviceInfoErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
};
static_assert(rows_complete<Kind::Provider>(kRows));
}  // namespace device_info_rows

// An InvalidLength answer is a fault of the request, not of the connection.
boost::asio::awaitable<void> count_refused_answer(const HsmConnection& connection, const core::FirmwareError& error) {
    if (error.kind() == core::FirmwareErrorKind::InvalidLength) co_return;
    auto metrics = connection.get_connection_metrics();
    // The connection may have lost its record while the request was under way. There is then
    // nothing to count against: that is logged, and the caller still reports the firmware error it
    // started with.
    if (!metrics) {
        platform::log(LogLevel::warn, kDeviceInfoLogTarget, "UX000: Failed to retrieve metrics: {}",
                      metrics.error().display());
        co_return;
    }
    (*metrics)->add_error_metric();
}

}  // namespace

// The span views a constant at namespace scope, so it stays valid however long a caller keeps it.
std::span<const Row> DeviceInfoError::table() noexcept { return device_info_rows::kRows; }

DeviceInfoError device_info_error_from_firmware_error(core::FirmwareError error) {
    using core::DeviceErrorKind;
    switch (error.kind()) {
        case core::FirmwareErrorKind::DeviceFailure:
            return core::to_operation_error<DeviceInfoError>(core::DeviceError(DeviceErrorKind::DeviceError));
        case core::FirmwareErrorKind::TokenNotPresent:
            return core::to_operation_error<DeviceInfoError>(core::DeviceError(DeviceErrorKind::Disconnected));
        // InvalidLength lands here too: it is left out of the metrics but still reaches the
        // caller, as an internal provider error.
        default:
            return core::to_operation_error<DeviceInfoError>(core::ProviderError::internal(std::move(error)));
    }
}

boost::asio::awaitable<std::expected<HsmInformation, DeviceInfoError>> retrieve_hsm_information(
    HsmConnection& connection) {
    auto handle = connection.get_management_session_handle();
    if (!handle) co_return std::unexpected(core::to_operation_error<DeviceInfoError>(std::move(handle.error())));

    auto request = codec::create_get_hsm_info_request(*handle);
    if (!request) {
        platform::log(LogLevel::err, kDeviceInfoLogTarget, "Error creating get info request: {}",
                      request.error().display());
        co_return std::unexpected(
            core::to_operation_error<DeviceInfoError>(core::ProviderError::internal(std::move(request.error()))));
    }

    auto response = co_await send_with_throttling_retry(connection, std::move(*request));
    if (!response) co_return std::unexpected(core::to_operation_error<DeviceInfoError>(std::move(response.error())));

    auto info = codec::process_get_hsm_info_response(std::move(*response));
    if (!info) {
        // Counted before the mapping, because the next statement moves the error out of `info`.
        co_await count_refused_answer(connection, info.error());
        co_return std::unexpected(device_info_error_from_firmware_error(std::move(info.error())));
    }

    // A disconnect during the wait makes this fail, and the answer already decoded is then
    // dropped. On success the shared pointer keeps the record alive while both values are read
    // from it.
    auto connected = connection.get_server_connection();
    if (!connected) co_return std::unexpected(core::to_operation_error<DeviceInfoError>(std::move(connected.error())));
    co_return HsmInformation{std::move(*info), (*connected)->partition_value(), (*connected)->fips_state()};
}

}  // namespace velmora::connection
