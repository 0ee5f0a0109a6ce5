/*
 * Turns the status words of HSM answers into FirmwareError values and supplies two message tables.
 * Both overloads for named commands feed named_status, which checks the packet status, decodes the
 * response header from the payload and passes it to log_operation_success for the second check.
 * The other parsers look at the packet header alone.
 */
#include "codec/response_checks.hpp"

#include "platform/log.hpp"
#include "utils/conversion.hpp"

namespace velmora::codec {
namespace {

using platform::LogLevel;

namespace response_processing {
using Kind = ResponseProcessingErrorKind;
// A malformed answer is the HSM's fault and will not mend itself on retry.
constexpr core::Row kRows[] = {
    VELMORA_ROW(GeneralHsmError, "General HSM Error: {}. Response Code: {}", Yes, No),
    VELMORA_ROW(HeaderProcessingFailed, "Failed to process header.", Yes, No),
    VELMORA_ROW(PayloadProcessingFailed, "Failed to process payload: {}.", Yes, No),
    VELMORA_ROW(InvalidResponsePayloadReceived, "Invalid Hsm response payload received.", Yes, No),
    VELMORA_ROW(ResponseCodeProcessingFailed, "Failed to process the response code: {}.", Yes, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace response_processing

namespace request_header {
using Kind = RequestHeaderErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(ExtendedHeaderCreation, "Extended header creation failed. Reason: {}", Payload, Payload),
    VELMORA_ROW(HeaderUpdateWithPayloadLengthFailed, "Extended header creation failed. Reason: {}", Payload, Payload),
};
static_assert(core::rows_in_order(kRows));
}  // namespace request_header

constexpr std::uint8_t kKeepAliveMessageType = 3;

}  // namespace

std::span<const core::Row> ResponseProcessingError::table() noexcept { return response_processing::kRows; }
std::span<const core::Row> RequestHeaderError::table() noexcept { return request_header::kRows; }

std::expected<void, core::FirmwareError> process_status_response(marshaling::HsmResponse response) {
    return core::map_firmware_error(response.header.status);
}

std::expected<void, core::FirmwareError> log_operation_success(const marshaling::ResponseHeader& header,
                                                               std::string_view name, StatusMapping map) {
    // This is the code inside the payload's header, not the packet status. A failure is returned
    // without a log record, so the caller has to report it.
    auto r = map(header.ulResponseCode);
    if (r) platform::log(LogLevel::debug, kResponseCheckLogTarget, "Operation: {} was successful.", name);
    return r;
}

namespace {

std::expected<void, core::FirmwareError> named_status(std::uint32_t status, std::span<const std::uint8_t> payload,
                                                      std::string_view name, StatusMapping map) {
    // Returning here keeps a refused answer away from the decoder, so its payload may be empty or
    // malformed without hiding the real status.
    if (auto mapped = map(status); !mapped) return mapped;
    platform::log(LogLevel::debug, kResponseCheckLogTarget, "HSM returned RET_OK response code for {}.", name);
    utils::ByteCursor cursor(payload);
    const auto header = marshaling::read_response_header(cursor);
    // A header that cannot be decoded becomes a FirmwareError too, so callers handle one error
    // type for refusal and malformed data alike.
    if (!header) return std::unexpected(core::firmware_error_from_decoding(header.error()));
    platform::log(LogLevel::debug, kResponseCheckLogTarget, "Successfully processed response of {}.", name);
    // A good packet status does not settle the result: if the response code in the payload maps to
    // an error, the command still fails.
    return log_operation_success(*header, name, map);
}

}  // namespace

std::expected<void, core::FirmwareError> process_named_status_response(const marshaling::HsmResponse& response,
                                                                       std::string_view name, StatusMapping map) {
    return named_status(response.header.status, response.payload, name, map);
}

std::expected<void, core::FirmwareError> process_named_status_response(const marshaling::SecretHsmResponse& response,
                                                                       std::string_view name, StatusMapping map) {
    // Passes a view of the secret payload, so this function makes no copy of it in ordinary
    // memory.
    return named_status(response.header.status, response.payload.as_slice(), name, map);
}

std::expected<void, core::InnerErrorBox> check_out_of_band_response_status(marshaling::HsmResponse response) {
    auto r = core::map_firmware_error(response.header.status);
    // The error is moved into the box, so it outlives the local result and the response.
    if (!r) return std::unexpected(core::InnerErrorBox(std::move(r.error())));
    return {};
}

std::optional<std::string> describe_message_type(const marshaling::HsmResponse& response) {
    // An empty optional means there is nothing to describe, not that reading failed; type 5 would
    // give "message type 5".
    if (response.header.msg_type == kKeepAliveMessageType) return std::nullopt;
    return fmt::format("message type {}", response.header.msg_type);
}

}  // namespace velmora::codec
