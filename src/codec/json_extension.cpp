/*
 * Turns one JSON request into an HSM message and takes the JSON answer back out of the reply. A
 * caller builds the request, passes the reply to process_tarsel_ext_response to test its status
 * and get the payload, and can then ask json_extension_reply_error whether that payload reports a
 * failure that bears on a retry. No state is kept between the three steps.
 */
#include "codec/json_extension.hpp"

#include <string>
#include <variant>

#include "codec/cert_store_records.hpp"
#include "codec/cert_store_response.hpp"
#include "platform/log.hpp"

namespace velmora::codec {

using platform::LogLevel;

namespace {

class UnreadableReply final : public core::Error {
public:
    [[nodiscard]] std::string display() const override { return "The answer is not a JSON-extension response."; }
    [[nodiscard]] std::string debug() const override { return "UnreadableReply"; }
};

}  // namespace

std::expected<marshaling::HsmRequest, marshaling::MarshalingError> create_tarsel_ext_request(marshaling::Bytes json) {
    marshaling::Bytes payload = cert_store::frame_extension_payload(std::move(json));
    marshaling::MessageHeader header{};
    header.opcode = kJsonExtensionOpcode;
    header.msg_type = kJsonExtensionMsgType;
    return marshaling::new_hsm_request(header, {}, std::move(payload));
}

std::expected<marshaling::Bytes, core::FirmwareError> process_tarsel_ext_response(marshaling::HsmResponse response,
                                                                                  std::string_view name) {
    // The status is tested before the payload is touched, so a failed command returns its firmware
    // error and its payload is dropped.
    if (auto mapped = core::map_firmware_error(response.header.status); !mapped) {
        return std::unexpected(mapped.error());
    }
    platform::log(LogLevel::trace, kTarselExtLogTarget, "HSM returned RET_OK response code for {}.", name);
    return std::move(response.payload);
}

std::optional<core::FirmwareError> json_extension_reply_error(const marshaling::Bytes& payload) {
    // The operations' own reader: a form they accept is read alike here.
    const auto reply = cert_store::parse_response(payload);
    if (!reply) return core::firmware_error_from_decoding(UnreadableReply{});
    const auto* error = std::get_if<cert_store::ErrorResponse>(&reply->body);
    if (error != nullptr && error->kind == cert_store::ErrorResponseKind::ThroughputLimitExceeded) {
        return core::FirmwareError(core::FirmwareErrorKind::Throttled);
    }
    // Error replies of other kinds end here too, so an empty result does not mean that the
    // operation succeeded.
    return std::nullopt;
}

}  // namespace velmora::codec
