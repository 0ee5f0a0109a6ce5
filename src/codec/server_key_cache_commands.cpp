#include "codec/server_key_cache_commands.hpp"

#include "codec/response_checks.hpp"

namespace velmora::codec {

marshaling::HsmRequest create_server_key_cache_op_done_request() {
    marshaling::MessageHeader h{};
    h.msg_type = kKeyOpDoneMessageType;
    return marshaling::HsmRequest(h, {}, {});
}

std::expected<void, core::FirmwareError> process_server_key_cache_response(const marshaling::HsmResponse& response) {
    // A bare status answer has no response header to read.
    if (response.payload.empty()) return process_status_response(marshaling::HsmResponse{response.header, {}});
    return process_named_status_response(response, "server key cache");
}

}  // namespace velmora::codec
