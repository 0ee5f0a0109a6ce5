#include "core/device_errors.hpp"

#include "platform/log.hpp"

namespace velmora::core {
namespace {

using platform::LogLevel;

namespace server_version_request {
using Kind = ServerVersionRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidMajorVersionParameter, "Invalid major version parameter value.", No, No),
    VELMORA_ROW(InvalidMinorVersionParameter, "Invalid minor version parameter value.", No, No),
    VELMORA_ROW(UnexpectedHeaderGenerationError, "Unexpected error. Error: {:?}", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace server_version_request

// The server version and authorise-session responses share their rows.
namespace hsm_response {
using Kind = ServerVersionResponseErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(HsmResponseProcessingFailed, "Failed to create HsmResponse structure.", No, No),
    VELMORA_ROW(HsmOperationFailed, "HSM returned error. Error: {}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace hsm_response

namespace server_info_request {
using Kind = ServerInfoRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(SliceGenerationFailed, "Failed to create a slice for the final packet.", Yes, No),
    VELMORA_ROW(UnexpectedHeaderGenerationError, "Unexpected error. Error: {:?}", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace server_info_request

namespace server_info_response {
using Kind = ServerInfoResponseErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(FirmwareError, "{}", Payload, Payload),
    VELMORA_ROW(PayloadProcessing, "Failed to process HSM response with reason {}", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace server_info_response

namespace version_report {
using Kind = VersionReportRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(ComponentTypeConversion, "Failed to convert component type {} to u8.", Yes, No),
    VELMORA_ROW(BuildIdConversion, "Failed to convert Build ID to array.", Yes, No),
    VELMORA_ROW(PayloadLengthConversion, "Failed to convert Tarsel version payload length {} to u16.", Yes, No),
    VELMORA_ROW(SliceGenerationFailed, "Failed to create a slice for the final packet.", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace version_report

namespace app_initialize {
using Kind = AppInitializeErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(HsmResponseProcessingFailed, "Failed to create HsmResponse structure.", No, No),
    VELMORA_ROW(FfiUnhandledRc, "Unhandled return code received from ark1_api. Error: {:?}.", Yes, No),
    VELMORA_ROW(CApiInvalidParameterSpecified, "Invalid parameter specified to ark1_api.", Yes, No),
    VELMORA_ROW(UnexpectedRequestGenerationError, "Failed to generated HSM request. Error: {}", Payload, Payload),
    VELMORA_ROW(HsmOperationFailed, "HSM returned error. Error: {}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace app_initialize

namespace authorize_session {
using Kind = AuthorizeSessionErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidSessionHandle, "Invalid session handle specified.", No, No),
    VELMORA_ROW(InvalidTargetSessionHandle, "Invalid target session handle specified.", No, No),
    VELMORA_ROW(FfiUnhandledRc, "Unhandled return code received from ark1_api. Error: {:?}.", Yes, No),
    VELMORA_ROW(UnexpectedHsmResponseLength, "Unexpected response received from the HSM.", Yes, No),
    VELMORA_ROW(UnexpectedRequestGenerationError, "Failed to generated HSM request. Error: {}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace authorize_session

namespace e2e_packet {
using Kind = E2ePacketErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(NoPayload, "Failed to create packet for payload of 0 size.", Yes, No),
    VELMORA_ROW(SliceGenerationFailed, "Failed to create a slice from raw pointers.", Yes, No),
    VELMORA_ROW(InconsistentRequest, "Invalid request header fields specified.", No, No),
    VELMORA_ROW(RequestMaxLengthExceeded, "Maximum request length for E2E is exceeded.", No, No),
    VELMORA_ROW(UnexpectedCApiFailed, "Unexpected failure when invoking quenfd_api. Response code: {}.", Yes, No),
    VELMORA_ROW(RequestCreationFailed, "Failed to create request. Reason: {}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace e2e_packet

namespace mitigation_request {
using Kind = PersistentKeyMitigationRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(PayloadSliceCreation, "Failed to convert mitigation request payload into byte slice.", Yes, No),
    VELMORA_ROW(PayloadLengthConversion, "Failed to convert mitigation request payload length {} to u16.", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace mitigation_request

namespace mitigation_response {
using Kind = PersistentKeyMitigationResponseErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(ResponseProcessing, "Failed to process the response received.", Yes, No),
    VELMORA_ROW(Internal, "Persistent key mitigation failed. Reason: {}", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace mitigation_response

namespace e2e_channel {
using Kind = E2eChannelErrorKind;
// No texts of their own: the debug form is printed.
constexpr Row kRows[] = {
    VELMORA_ROW(RequestMaxLengthExceeded, "", No, No),
    VELMORA_ROW(RequestCreationFailed, "", Payload, Payload),
    VELMORA_ROW(EncryptedPacketLengthTooSmall, "", No, No),
    VELMORA_ROW(InvalidTlsRecordType, "", No, No),
    VELMORA_ROW(TlsRecordLengthConversion, "", No, No),
    VELMORA_ROW(TlsRecordLengthIsZero, "", No, No),
    VELMORA_ROW(InvalidTlsRecordLength, "", No, No),
    VELMORA_ROW(InternalError, "", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace e2e_channel

namespace e2e_tls_context {
using Kind = E2eTlsContextErrorKind;
// As the payload of E2eError::InvalidTlsVersion: counts unless the cert file failed.
constexpr Row kRows[] = {
    VELMORA_ROW(CertFile, "Unable to process cert file: {}. Error: {}", No, No),
    VELMORA_ROW(MinTlsVersion, "Unable to set Minimum Tls version: {}. Error: {}", Yes, No),
    VELMORA_ROW(MaxTlsVersion, "Unable to set Maximum Tls version: {}. Error: {}", Yes, No),
    VELMORA_ROW(Internal, "Unable to establish E2E. Error: {}", Yes, No),
    VELMORA_ROW(InvalidFutureState, "Invalid future state found when negotiating E2E", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace e2e_tls_context

namespace e2e {
using Kind = E2eErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidCACertPath, "Invalid Certificate Authority file location: {}.", No, No),
    VELMORA_ROW(CACertProcessingFailed, "CA certificate processing failed with TLS library.", No, No),
    VELMORA_ROW(InvalidTlsVersion, "Invalid cipherset used for e2e handshake. Error: {}", Payload, No),
    VELMORA_ROW(InvalidStatusRequestType, "Client failed to set request type.", Yes, No),
    VELMORA_ROW(HostVerificationFailed, "Failed to setup a callback for host verification for E2E.", Yes, No),
    VELMORA_ROW(ServerConnection, "{}", Payload, Payload),
    VELMORA_ROW(HandshakeStepRequestFailed, "E2E handshake step. Request type failed: {1}. Reason: {0}", Yes, Yes),
    VELMORA_ROW(HandshakeStepResponseFailed, "E2E handshake step. Response type failed: {1}. Reason: {0}", Yes, Yes),
    VELMORA_ROW(NegotiateFailed, "TLS negotiation failed. Internal error: {}.", Yes, Yes),
    VELMORA_ROW(E2eIoServerStreamReadFailed, "Failed to read from the server stream.", Yes, Yes),
    VELMORA_ROW(E2eInitializeFailed, "Failed to initialize E2E with the HSM.", Yes, Yes),
    VELMORA_ROW(E2eInitializeResponseFailed, "Failed to process initialize response from the HSM.", Yes, Yes),
    VELMORA_ROW(EncryptFailed, "Failed to encrypt using E2e session keys.", Yes, Yes),
    VELMORA_ROW(EncryptFormattingFailed, "Failed to format encrypted request.", Yes, Yes),
    VELMORA_ROW(DecryptFailed, "Failed to decrypt using e2e.", Yes, Yes),
    VELMORA_ROW(E2eResponseHeaderFailed, "E2E response header processing failed.", Yes, Yes),
    VELMORA_ROW(E2eResponseLengthExceeded, "E2E response received with length larger than allowed maximum.", Yes, Yes),
    VELMORA_ROW(E2eResponseFormattingFailed, "E2E response payload processing failed.", Yes, No),
    VELMORA_ROW(Disconnected, "E2E connection to the HSM is disconnected. Error: {}", Yes, No),
    VELMORA_ROW(ServerResponseError, "Received error from the server. Error: {}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace e2e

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

namespace mitigation {
using Kind = PersistentKeyMitigationErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(RequestCreation, "Failed to create mitigation request for persistent key with handle: {1}. Reason: {0}",
                Payload, Payload),
    VELMORA_ROW(Internal, "Persistent key (hsm_handle: {1}) mitigation failed. {0}", Payload, Payload),
    VELMORA_ROW(ProcessResponse, "Mitigation failed for persistent key with handle {1}. Reason: {0}", Payload, Payload),
    VELMORA_ROW(NodeIdNotFound, "Node ID {} of hsm connection not found in persistent key's list.", Yes, No),
    VELMORA_ROW(HsmConnectionNodeIdUnavailable, "Node ID is not available from Hsm connection.", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace mitigation

constexpr std::array<std::string_view, 5> kStateNames = {"Connected", "Connecting", "Disconnected", "Ready",
                                                         "FailedAuthentication"};

void log_error(std::string_view message) {
    platform::log(LogLevel::err, kConnectionErrorLogTarget, "{}", message);
}

}  // namespace

std::span<const Row> ServerVersionRequestError::table() noexcept { return server_version_request::kRows; }
std::span<const Row> ServerVersionResponseError::table() noexcept { return hsm_response::kRows; }
std::span<const Row> AuthorizeSessionResponseError::table() noexcept { return hsm_response::kRows; }
std::span<const Row> ServerInfoRequestError::table() noexcept { return server_info_request::kRows; }
std::span<const Row> ServerInfoResponseError::table() noexcept { return server_info_response::kRows; }
std::span<const Row> VersionReportRequestError::table() noexcept { return version_report::kRows; }
std::span<const Row> AppInitializeError::table() noexcept { return app_initialize::kRows; }
std::span<const Row> AuthorizeSessionError::table() noexcept { return authorize_session::kRows; }
std::span<const Row> E2ePacketError::table() noexcept { return e2e_packet::kRows; }
std::span<const Row> PersistentKeyMitigationRequestError::table() noexcept { return mitigation_request::kRows; }
std::span<const Row> PersistentKeyMitigationResponseError::table() noexcept { return mitigation_response::kRows; }
std::span<const Row> E2eChannelError::table() noexcept { return e2e_channel::kRows; }
std::span<const Row> E2eTlsContextError::table() noexcept { return e2e_tls_context::kRows; }
std::span<const Row> E2eError::table() noexcept { return e2e::kRows; }
std::span<const Row> HsmConnectionError::table() noexcept { return connection::kRows; }
std::span<const Row> PersistentKeyMitigationError::table() noexcept { return mitigation::kRows; }

std::string_view name_of(HsmConnectionState v) noexcept {
    const auto i = static_cast<std::size_t>(v);
    return i < kStateNames.size() ? kStateNames[i] : std::string_view("Unknown");
}

HsmConnectionError HsmConnectionError::disconnected_with_server(std::string_view message) {
    platform::log(LogLevel::err, kConnectionErrorLogTarget, "Disconnected with server. Message: {}", message);
    return HsmConnectionError(Kind::Disconnected);
}

HsmConnectionError hsm_connection_error_from(const E2eError& error) {
    using E = E2eErrorKind;
    using C = HsmConnectionErrorKind;
    const auto text = [&] { return error.fields().empty() ? std::string() : error.fields()[0].display(); };
    switch (error.kind()) {
        case E::InvalidCACertPath: return HsmConnectionError::with_text(C::E2eInvalidCACertPath, text());
        case E::ServerConnection:
            platform::log(LogLevel::err, kConnectionErrorLogTarget,
                          "Server connection hit an error during e2e negotiation. Internal Error: {}", text());
            return HsmConnectionError(C::Disconnected);
        case E::HandshakeStepRequestFailed:
        case E::NegotiateFailed: return HsmConnectionError::with_text(C::E2eInitializeError, error.display());
        case E::HandshakeStepResponseFailed:
            platform::log(LogLevel::err, kConnectionErrorLogTarget, "Handshake failed. Message: {}", error.display());
            return HsmConnectionError(C::Disconnected);
        case E::E2eInitializeFailed:
            return HsmConnectionError::with_text(C::E2eInitializeError, "E2E Encryption Initialization failed");
        case E::E2eInitializeResponseFailed:
            log_error("Could not process E2e initialization response.");
            return HsmConnectionError(C::Disconnected);
        case E::EncryptFailed:
        case E::EncryptFormattingFailed: return HsmConnectionError::boxing(C::E2eRequestProcessingError, error);
        case E::DecryptFailed:
        case E::E2eResponseHeaderFailed:
        case E::E2eResponseFormattingFailed: return HsmConnectionError::boxing(C::E2eResponseProcessingError, error);
        case E::Disconnected:
            platform::log(LogLevel::err, kConnectionErrorLogTarget, "E2e disconnected. Message: {}", text());
            return HsmConnectionError(C::Disconnected);
        case E::ServerResponseError:
            if (const auto* fw = error.payload_as<FirmwareError>()) return HsmConnectionError::server_response_error(*fw);
            return HsmConnectionError::boxing(C::E2eInternalError, error);
        case E::CACertProcessingFailed:
        case E::InvalidTlsVersion:
        case E::InvalidStatusRequestType:
        case E::HostVerificationFailed:
        case E::E2eIoServerStreamReadFailed:
        case E::E2eResponseLengthExceeded: return HsmConnectionError::boxing(C::E2eInternalError, error);
    }
    return HsmConnectionError::boxing(C::E2eInternalError, error);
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
