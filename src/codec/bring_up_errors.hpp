#pragma once
// Errors of the connection bring-up commands (server version, server information,
// version report, application initialisation, session authorisation), of the end-to-end
// channel command's packet and record framing, and of the persistent-key mitigation
// request.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"

namespace velmora::codec {

using core::CatalogError;
using core::FirmwareError;
using core::Row;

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

}  // namespace velmora::codec
