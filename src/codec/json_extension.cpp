#include "codec/json_extension.hpp"

#include "platform/log.hpp"

namespace velmora::codec {

using platform::LogLevel;

namespace {
// The protocol version word in front of the JSON text.
constexpr std::uint8_t kJsonExtensionPrefix[] = {0x01, 0x00, 0x00, 0x00};
}  // namespace

std::expected<marshaling::HsmRequest, marshaling::MarshalingError> create_tarsel_ext_request(marshaling::Bytes json) {
    marshaling::Bytes payload;
    payload.reserve(sizeof kJsonExtensionPrefix + json.size());
    payload.insert(payload.end(), std::begin(kJsonExtensionPrefix), std::end(kJsonExtensionPrefix));
    payload.insert(payload.end(), json.begin(), json.end());
    marshaling::MessageHeader header{};
    header.opcode = kJsonExtensionOpcode;
    header.msg_type = kJsonExtensionMsgType;
    return marshaling::new_hsm_request(header, {}, std::move(payload));
}

std::expected<marshaling::Bytes, core::FirmwareError> process_tarsel_ext_response(marshaling::HsmResponse response,
                                                                                  std::string_view name) {
    if (auto mapped = core::map_firmware_error(response.header.status); !mapped) {
        return std::unexpected(mapped.error());
    }
    platform::log(LogLevel::trace, kTarselExtLogTarget, "HSM returned RET_OK response code for {}.", name);
    return std::move(response.payload);
}

}  // namespace velmora::codec
