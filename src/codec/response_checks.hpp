#pragma once
// What every command of the codec shares when it reads an answer: status-only parsers,
// the operation-success check of a response header, the out-of-band status check and
// the error values of answers with an unexpected shape.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/binding_records.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"

namespace velmora::codec {

inline constexpr std::string_view kResponseCheckLogTarget = "velmora_codec::common";

// An answer whose response header does not have the expected shape.
VELMORA_CATALOG_ERROR(ResponseProcessingError, GeneralHsmError /* message, response code */, HeaderProcessingFailed,
                      PayloadProcessingFailed /* text */, InvalidResponsePayloadReceived,
                      ResponseCodeProcessingFailed /* text */);

// A builder that adds an extended header or rewrites the payload length failed to.
VELMORA_CATALOG_ERROR(RequestHeaderError, ExtendedHeaderCreation /* reason */,
                      HeaderUpdateWithPayloadLengthFailed /* reason */);

// How a parser maps a status word: core::map_firmware_error, or a command's own reading
// of some codes in front of it.
using StatusMapping = std::expected<void, core::FirmwareError> (*)(std::uint32_t code);

// The mapped status of the answer; the payload is not read.
[[nodiscard]] std::expected<void, core::FirmwareError> process_status_response(marshaling::HsmResponse response);

// The status, then the response header at the start of the payload and its response
// code. `name` is the command's lower-case name, used in the log records only.
// Both are mapped with `map`.
[[nodiscard]] std::expected<void, core::FirmwareError> process_named_status_response(
    const marshaling::HsmResponse& response, std::string_view name, StatusMapping map = core::map_firmware_error);
// The same for an answer kept in secret memory.
[[nodiscard]] std::expected<void, core::FirmwareError> process_named_status_response(
    const marshaling::SecretHsmResponse& response, std::string_view name, StatusMapping map = core::map_firmware_error);

// Maps the header's response code; logs "Operation: {} was successful." on success.
[[nodiscard]] std::expected<void, core::FirmwareError> log_operation_success(
    const marshaling::ResponseHeader& header, std::string_view name, StatusMapping map = core::map_firmware_error);

// The status of an answer the HSM sent unasked; a failure as an owned, boxed error.
[[nodiscard]] std::expected<void, core::InnerErrorBox> check_out_of_band_response_status(
    marshaling::HsmResponse response);

// Nothing for the keep-alive message type (3), else "message type {}".
[[nodiscard]] std::optional<std::string> describe_message_type(const marshaling::HsmResponse& response);

namespace detail {
// An answer whose payload cannot be read as the command's answer.
[[nodiscard]] inline core::FirmwareError processing_error() {
    return core::FirmwareError(core::FirmwareErrorKind::HsmResponseProcessing);
}
}  // namespace detail

}  // namespace velmora::codec
