#pragma once
// The JSON extension command: one JSON request of the extension protocol carried to
// the HSM, and its JSON answer brought back. The text is opaque here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/firmware_error.hpp"
#include "marshaling/marshaling_error.hpp"
#include "marshaling/packet.hpp"

namespace velmora::codec {

inline constexpr std::string_view kTarselExtLogTarget = "velmora_codec::tarsel_ext";

inline constexpr std::uint16_t kJsonExtensionOpcode = 1;
inline constexpr std::uint8_t kJsonExtensionMsgType = 0xAB;

// Header zero except opcode 1, msg_type 0xAB and in_len; payload 01 00 00 00 + the JSON
// bytes. Refused (request-creation error) when the payload would reach 65,536 bytes.
[[nodiscard]] std::expected<marshaling::HsmRequest, marshaling::MarshalingError> create_tarsel_ext_request(
    marshaling::Bytes json);

// The answer's JSON bytes, or the firmware error of its status. `name` names the
// request in the log.
[[nodiscard]] std::expected<marshaling::Bytes, core::FirmwareError> process_tarsel_ext_response(
    marshaling::HsmResponse response, std::string_view name);

// The error a JSON-extension reply reports, as far as retrying it matters: Throttled for
// a throughput limit, a decoding error for a reply that is not a JSON-extension response,
// nothing for any other reply (the operation's own parser reads the rest).
[[nodiscard]] std::optional<core::FirmwareError> json_extension_reply_error(const marshaling::Bytes& payload);

}  // namespace velmora::codec
