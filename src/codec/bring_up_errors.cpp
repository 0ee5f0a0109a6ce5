#include "codec/bring_up_errors.hpp"

#include "platform/log.hpp"

namespace velmora::codec {

using core::rows_in_order;

namespace {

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
std::span<const Row> E2eChannelError::table() noexcept { return e2e_channel::kRows; }

}  // namespace velmora::codec
