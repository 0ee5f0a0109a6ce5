#include "core/device_errors.hpp"

#include "platform/log.hpp"

namespace velmora::core {

namespace {

using platform::LogLevel;

namespace mitigation_response {
using Kind = PersistentKeyMitigationResponseErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(ResponseProcessing, "Failed to process the response received.", Yes, No),
    VELMORA_ROW(Internal, "Persistent key mitigation failed. Reason: {}", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace mitigation_response

namespace connection {
using Kind = HsmConnectionErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(E2eInternalError, "Internal E2e error received. {}", Payload, Payload),
    VELMORA_ROW(E2eRequestProcessingError, "E2e failed to process the request. {}", Payload, Payload),
    VELMORA_ROW(E2eSessionHandleMismatch, "E2e session handle is different from the passed in session handle.", Yes, Yes),
    VELMORA_ROW(E2eResponseProcessingError, "E2e failed to process the HSM response. {}", Payload, Payload),
    VELMORA_ROW(E2eInitializeError, "Failed to initialize E2E with the HSM. {}", Yes, No),
    VELMORA_ROW(E2eInvalidCACertPath, "Could not read config-referenced file at location: {:?}", No, No),
    VELMORA_ROW(VersionHandshakeFailed, "Failed to exchange version information with the server. {}", Payload, Payload),
    VELMORA_ROW(ServerInfoRequestFailed, "Failed to retrieve server information. {}", Payload, Payload),
    VELMORA_ROW(InitializationError, "Failed to initialize HSM connection. {}", Payload, Payload),
    VELMORA_ROW(AuthorizeSessionRequestFailed, "Failed to create E2E authorize session request. {}", Yes, No),
    VELMORA_ROW(AuthorizeSessionFailed, "Failed to authorize E2E session on the HSM. {}", Payload, Payload),
    VELMORA_ROW(FailedToSend, "Failed to send request to the HSM. {}", Yes, Yes),
    VELMORA_ROW(ResponseProcessingError, "Failed to receive response from the dispatcher.", Yes, Yes),
    VELMORA_ROW(ImplementationError, "Error in implementation of Hsm connection. {}", Yes, No),
    VELMORA_ROW(Timeout, "Timeout while talking to the HSM. {}", Payload, Payload),
    VELMORA_ROW(ConnectingInProgress, "HSM is in the middle of connecting", Yes, No),
    VELMORA_ROW(InvalidStateTransition, "Can not transition from {} to {}.", Yes, No),
    VELMORA_ROW(Disconnected, "HSM is disconnected", Yes, Yes),
    VELMORA_ROW(ServerResponseError, "Received error from the server. Error: {}", Payload, Payload),
    VELMORA_ROW(Login,
                "The HSM {1} could not be authenticated with the rest of the fleet and needs manual action to "
                "synchronize. {0}",
                Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace connection

constexpr std::array<std::string_view, 5> kStateNames = {"Connected", "Connecting", "Disconnected", "Ready",
                                                         "FailedAuthentication"};

void log_error(std::string_view message) {
    platform::log(LogLevel::err, kConnectionErrorLogTarget, "{}", message);
}

}  // namespace

std::span<const Row> PersistentKeyMitigationResponseError::table() noexcept { return mitigation_response::kRows; }
std::span<const Row> HsmConnectionError::table() noexcept { return connection::kRows; }

std::string_view name_of(HsmConnectionState v) noexcept {
    const auto i = static_cast<std::size_t>(v);
    return i < kStateNames.size() ? kStateNames[i] : std::string_view("Unknown");
}

HsmConnectionError HsmConnectionError::disconnected_with_server(std::string_view message) {
    platform::log(LogLevel::err, kConnectionErrorLogTarget, "Disconnected with server. Message: {}", message);
    return HsmConnectionError(Kind::Disconnected);
}

std::variant<DeviceError, ProviderError> classify_connection_error(HsmConnectionError error) {
    using C = HsmConnectionErrorKind;
    log_error(error.display());
    switch (error.kind()) {
        case C::ConnectingInProgress:
        case C::Disconnected:
        case C::Login: return DeviceError(DeviceErrorKind::Disconnected);
        case C::ServerResponseError:
            if (const auto* fw = error.firmware_error(); fw && fw->kind() == FirmwareErrorKind::Throttled) {
                return DeviceError(DeviceErrorKind::Throttled);
            }
            break;
        default: break;
    }
    return ProviderError::internal(std::move(error));
}

}  // namespace velmora::core
