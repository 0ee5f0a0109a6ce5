#include "e2e/channel_errors.hpp"

#include "platform/log.hpp"

namespace velmora::e2e {

using core::HsmConnectionErrorKind;
using core::kConnectionErrorLogTarget;
using core::rows_in_order;

namespace {

using platform::LogLevel;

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

namespace e2e_error {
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
}  // namespace e2e_error

void log_error(std::string_view message) {
    platform::log(LogLevel::err, kConnectionErrorLogTarget, "{}", message);
}

}  // namespace

std::span<const Row> E2eTlsContextError::table() noexcept { return e2e_tls_context::kRows; }
std::span<const Row> E2eError::table() noexcept { return e2e_error::kRows; }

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
            platform::log(LogLevel::err, kConnectionErrorLogTarget, "Handshake failed. Message: {}", text());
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

}  // namespace velmora::e2e
