#pragma once
// The server key cache's own messages beyond the addition and tombstone records: the
// key op done notice, and how the cache's answer to an addition or tombstone is judged.

#include <expected>

#include "core/firmware_error.hpp"
#include "marshaling/packet.hpp"

namespace velmora::codec {

inline constexpr std::uint8_t kKeyOpDoneMessageType = 19;

// Type 19, opcode 0, no payload; every other header field zero (the dispatcher writes its id).
[[nodiscard]] marshaling::HsmRequest create_server_key_cache_op_done_request();

// The answer's status; when the payload carries a response header, its response code too.
[[nodiscard]] std::expected<void, core::FirmwareError> process_server_key_cache_response(
    const marshaling::HsmResponse& response);

}  // namespace velmora::codec
