#pragma once
// Errors several layers share: the failures of one HSM connection with the conversion
// that carries them into any operation error, and the persistent-key mitigation answer.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/firmware_error.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::core {

// Log target of the conversions in this file.
inline constexpr std::string_view kConnectionErrorLogTarget = "velmora_provider::ark1::hsm_connection::error";

VELMORA_CATALOG_ERROR(PersistentKeyMitigationResponseError, ResponseProcessing, Internal /* inner */);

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

// A firmware error that an operation has no reading of its own for. An answer still
// throttled once the request driver's retries are spent is the device's throttling,
// counted and retryable, as a throttled connection error reads; anything else travels
// boxed in Provider(InternalError), keeping its text and answers.
template <class Op>
    requires requires { Op::Kind::Device; Op::Kind::Provider; }
[[nodiscard]] Op to_operation_error(FirmwareError error) {
    if (error.kind() == FirmwareErrorKind::Throttled) return to_operation_error<Op>(DeviceError(DeviceErrorKind::Throttled));
    return to_operation_error<Op>(ProviderError::internal(std::move(error)));
}

}  // namespace velmora::core
