#pragma once
// Errors of the end-to-end session of one connection (TLS context, handshake, record
// encryption) and their conversion into the connection's error.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/device_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"

namespace velmora::e2e {

using core::CatalogError;
using core::Field;
using core::FirmwareError;
using core::HsmConnectionError;
using core::InnerErrorBox;
using core::Row;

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

// End-to-end error to connection error; writes the error-level lines where an error
// collapses into `Disconnected`.
[[nodiscard]] HsmConnectionError hsm_connection_error_from(const E2eError& error);

}  // namespace velmora::e2e
