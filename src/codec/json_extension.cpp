#include "codec/json_extension.hpp"

#include "codec/cert_store_records.hpp"
#include "platform/log.hpp"

namespace velmora::codec {

using platform::LogLevel;

std::expected<marshaling::HsmRequest, marshaling::MarshalingError> create_tarsel_ext_request(marshaling::Bytes json) {
    marshaling::Bytes payload = cert_store::frame_extension_payload(std::move(json));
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
