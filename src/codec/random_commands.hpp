#pragma once
// Random bytes from the HSM.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "codec/command_errors.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/packet.hpp"

namespace velmora::codec {

inline constexpr std::string_view kRandomLogTarget = "velmora_codec::generate_random";

[[nodiscard]] std::expected<marshaling::HsmRequest, codec::CreateGenerateRandomRequestError>
create_generate_random_request(std::uint32_t session_handle, std::uint16_t count);

// The random bytes. A refused status is FirmwareError; an answer that does not hold
// exactly `requested` bytes is ResponseLengthMismatch (requested, received), so a short
// answer never passes for fresh random data.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, GenerateRandomResponseError> process_generate_random_response(
    marshaling::HsmResponse response, std::uint16_t requested);

}  // namespace velmora::codec
