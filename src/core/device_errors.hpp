#pragma once
// Errors of the layers between a session and the wire: the connection bring-up
// commands, the end-to-end channel, one HSM connection and the persistent-key
// mitigation, with the conversions that carry them upward:
//
//   end-to-end error  -> HsmConnectionError           (hsm_connection_error_from)
//   dispatcher error  -> HsmConnectionError           (end-to-end layer, with the factories below)
//   HsmConnectionError -> any operation error         (to_operation_error<Op>)
//
// The dispatcher's own errors live with the dispatcher; here they travel boxed.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/attribute.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::core {

// Log target of the conversions in this file.
inline constexpr std::string_view kConnectionErrorLogTarget = "velmora_provider::hsm_connection";

// ---------------------------------------------------------------- bring-up commands
// Building the server version request.
VELMORA_CATALOG_ERROR(ServerVersionRequestError, InvalidMajorVersionParameter, InvalidMinorVersionParameter,
                      UnexpectedHeaderGenerationError /* text */);
// Reading the server version and the authorise-session responses.
VELMORA_CATALOG_ERROR(ServerVersionResponseError, HsmResponseProcessingFailed, HsmOperationFailed /* inner */);
VELMORA_CATALOG_ERROR(AuthorizeSessionResponseError, HsmResponseProcessingFailed, HsmOperationFailed /* inner */);
// Building a server information request.
VELMORA_CATALOG_ERROR(ServerInfoRequestError, SliceGenerationFailed, UnexpectedHeaderGenerationError /* text */);
// Reading a server information response.
VELMORA_CATALOG_ERROR(ServerInfoResponseError, FirmwareError /* firmware */, PayloadProcessing /* text */);
// Building the version report (component name, length).
VELMORA_CATALOG_ERROR(VersionReportRequestError, ComponentTypeConversion /* component */, BuildIdConversion,
                      PayloadLengthConversion /* length */, SliceGenerationFailed);
// Building and reading the application initialisation.
VELMORA_CATALOG_ERROR(AppInitializeError, HsmResponseProcessingFailed, FfiUnhandledRc /* text */,
                      CApiInvalidParameterSpecified, UnexpectedRequestGenerationError /* inner */,
                      HsmOperationFailed /* inner */);
// Building the authorise-session command and checking its answer.
VELMORA_CATALOG_ERROR(AuthorizeSessionError, InvalidSessionHandle, InvalidTargetSessionHandle, FfiUnhandledRc /* text */,
                      UnexpectedHsmResponseLength, UnexpectedRequestGenerationError /* inner */);
// Preparing the packet of the end-to-end channel command.
VELMORA_CATALOG_ERROR(E2ePacketError, NoPayload, SliceGenerationFailed, InconsistentRequest, RequestMaxLengthExceeded,
                      UnexpectedCApiFailed /* signed vendor code */, RequestCreationFailed /* inner */);
// Building and reading the persistent-key mitigation exchange.
VELMORA_CATALOG_ERROR(PersistentKeyMitigationRequestError, PayloadSliceCreation, PayloadLengthConversion /* length */);
VELMORA_CATALOG_ERROR(PersistentKeyMitigationResponseError, ResponseProcessing, Internal /* inner */);

// ---------------------------------------------------------------- end-to-end channel
enum class E2eChannelErrorKind : std::uint8_t {
    RequestMaxLengthExceeded,
    RequestCreationFailed,          // inner (E2ePacketError)
    EncryptedPacketLengthTooSmall,  // found, required
    InvalidTlsRecordType,           // the record type byte
    TlsRecordLengthConversion,      // the record header as read
    TlsRecordLengthIsZero,
    InvalidTlsRecordLength,  // found, required
    InternalError,           // inner
};

// Framing one request into a TLS record and reading a record header. It has no text
// of its own: it prints its debug form.
class E2eChannelError final : public CatalogError<E2eChannelError, E2eChannelErrorKind> {
public:
    using CatalogError::CatalogError;
    [[nodiscard]] std::string display() const override { return debug(); }
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

// Preparing the inner TLS context (file or version, then the TLS library's error).
VELMORA_CATALOG_ERROR(E2eTlsContextError, CertFile /* file, inner */, MinTlsVersion /* version, inner */,
                      MaxTlsVersion /* version, inner */, Internal /* inner */, InvalidFutureState);

enum class E2eErrorKind : std::uint8_t {
    InvalidCACertPath,  // path
    CACertProcessingFailed,
    InvalidTlsVersion,  // E2eTlsContextError
    InvalidStatusRequestType,
    HostVerificationFailed,
    ServerConnection,             // the dispatcher error, held by value
    HandshakeStepRequestFailed,   // reason, step
    HandshakeStepResponseFailed,  // reason, step
    NegotiateFailed,              // text
    E2eIoServerStreamReadFailed,
    E2eInitializeFailed,
    E2eInitializeResponseFailed,
    EncryptFailed,
    EncryptFormattingFailed,
    DecryptFailed,
    E2eResponseHeaderFailed,
    E2eResponseLengthExceeded,
    E2eResponseFormattingFailed,
    Disconnected,         // text
    ServerResponseError,  // firmware
};

// The inner TLS session of one connection: set-up, handshake, encryption.
class E2eError final : public CatalogError<E2eError, E2eErrorKind> {
public:
    using CatalogError::CatalogError;
    [[nodiscard]] static E2eError server_connection(InnerErrorBox dispatcher_error) {
        return E2eError(Kind::ServerConnection, {Field::value(std::move(dispatcher_error))});
    }
    [[nodiscard]] static E2eError handshake_step_request_failed(std::string reason, std::uint8_t step) {
        return E2eError(Kind::HandshakeStepRequestFailed, {Field::text(std::move(reason)), Field::number(step)});
    }
    [[nodiscard]] static E2eError handshake_step_response_failed(std::string reason, std::uint8_t step) {
        return E2eError(Kind::HandshakeStepResponseFailed, {Field::text(std::move(reason)), Field::number(step)});
    }
    [[nodiscard]] static E2eError server_response_error(FirmwareError firmware) {
        return E2eError(Kind::ServerResponseError, {Field::value(std::move(firmware))});
    }
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

// ---------------------------------------------------------------- HSM connection
enum class HsmConnectionState : std::uint8_t { Connected, Connecting, Disconnected, Ready, FailedAuthentication };
[[nodiscard]] std::string_view name_of(HsmConnectionState v) noexcept;

enum class HsmConnectionErrorKind : std::uint8_t {
    E2eInternalError,            // inner
    E2eRequestProcessingError,   // inner
    E2eSessionHandleMismatch,
    E2eResponseProcessingError,  // inner
    E2eInitializeError,          // text
    E2eInvalidCACertPath,        // path
    VersionHandshakeFailed,      // inner
    ServerInfoRequestFailed,     // inner
    InitializationError,         // inner
    AuthorizeSessionRequestFailed,  // inner
    AuthorizeSessionFailed,         // inner
    FailedToSend,                   // text
    ResponseProcessingError,
    ImplementationError,  // text
    Timeout,              // inner
    ConnectingInProgress,
    InvalidStateTransition,  // from, to
    Disconnected,
    ServerResponseError,  // firmware
    Login,                // login error (held), the HSM
};

// Every failure of one HSM connection: bring-up, state changes, sending, session
// authorisation.
class HsmConnectionError final : public CatalogError<HsmConnectionError, HsmConnectionErrorKind> {
public:
    using CatalogError::CatalogError;
    // For the variants that box the failing step's error.
    [[nodiscard]] static HsmConnectionError boxing(Kind kind, InnerErrorBox inner) {
        return HsmConnectionError(kind, {Field::cause(std::move(inner))});
    }
    [[nodiscard]] static HsmConnectionError with_text(Kind kind, std::string text) {
        return HsmConnectionError(kind, {Field::text(std::move(text))});
    }
    [[nodiscard]] static HsmConnectionError invalid_state_transition(HsmConnectionState from, HsmConnectionState to) {
        return HsmConnectionError(Kind::InvalidStateTransition, {Field::name(from), Field::name(to)});
    }
    [[nodiscard]] static HsmConnectionError server_response_error(FirmwareError firmware) {
        return HsmConnectionError(Kind::ServerResponseError, {Field::value(std::move(firmware))});
    }
    // `login_error` answers both questions for this variant.
    [[nodiscard]] static HsmConnectionError login(InnerErrorBox login_error, std::string hsm) {
        return HsmConnectionError(Kind::Login, {Field::value(std::move(login_error)), Field::text(std::move(hsm))});
    }
    // The dispatcher reported its server disconnected: logs "Disconnected with server.
    // Message: {}" at error level and yields Disconnected.
    [[nodiscard]] static HsmConnectionError disconnected_with_server(std::string_view message);

    [[nodiscard]] const FirmwareError* firmware_error() const noexcept { return payload_as<FirmwareError>(); }
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

// End-to-end error to connection error; writes the error-level lines where an error
// collapses into `Disconnected`.
[[nodiscard]] HsmConnectionError hsm_connection_error_from(const E2eError& error);

// Connection error to an operation error: logs the connection error's text at error
// level, then ConnectingInProgress, Disconnected and Login become Device(Disconnected),
// a throttling firmware answer Device(Throttled), anything else Provider(InternalError)
// boxing the connection error.
[[nodiscard]] std::variant<DeviceError, ProviderError> classify_connection_error(HsmConnectionError error);

template <class Op>
    requires requires { Op::Kind::Device; Op::Kind::Provider; }
[[nodiscard]] Op to_operation_error(HsmConnectionError error) {
    auto part = classify_connection_error(std::move(error));
    if (auto* device = std::get_if<DeviceError>(&part)) return to_operation_error<Op>(std::move(*device));
    return to_operation_error<Op>(std::get<ProviderError>(std::move(part)));
}

// ---------------------------------------------------------------- pool and mitigation
struct ConnectionPoolTerminatedSpec {
    static constexpr std::string_view name = "ConnectionPoolTerminated";
    static constexpr std::string_view text = "Underlying ConnectionPool was terminated";
    static constexpr bool metric = true;
    static constexpr bool retryable = false;
};
struct ConnectionRetryErrorSpec {
    static constexpr std::string_view name = "ConnectionRetryError";
    static constexpr std::string_view text = "Connection retry attempts on HSM failed";
    static constexpr bool metric = false;
    static constexpr bool retryable = false;
};
struct ProviderDisconnectedSpec {
    static constexpr std::string_view name = "ProviderDisconnected";
    static constexpr std::string_view text = "Provider has disconnected.";
    static constexpr bool metric = false;
    static constexpr bool retryable = false;
};
using ConnectionPoolTerminated = UnitError<ConnectionPoolTerminatedSpec>;
using ConnectionRetryError = UnitError<ConnectionRetryErrorSpec>;
using ProviderDisconnected = UnitError<ProviderDisconnectedSpec>;

enum class PersistentKeyMitigationErrorKind : std::uint8_t {
    RequestCreation,  // inner, key handle
    Internal,         // inner, key handle
    ProcessResponse,  // inner, key handle
    NodeIdNotFound,   // node id
    HsmConnectionNodeIdUnavailable,
};

// Bringing a persistent key back to a node that reported it missing.
class PersistentKeyMitigationError final
    : public CatalogError<PersistentKeyMitigationError, PersistentKeyMitigationErrorKind> {
public:
    using CatalogError::CatalogError;
    [[nodiscard]] static PersistentKeyMitigationError about_key(Kind kind, InnerErrorBox inner, std::uint64_t key_handle) {
        return PersistentKeyMitigationError(kind, {Field::cause(std::move(inner)), Field::number(key_handle)});
    }
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

}  // namespace velmora::core
