#pragma once
// Get all attributes: every attribute of an object in one answer, asked for in two steps
// (the size the answer needs, then the values in a buffer of that size). The answer's
// records are binary-coded; nested templates inside it are text-coded. EC, RSA and
// ML-DSA keys get their curve, point, modulus and parameter set completed from the
// vendor's way of reporting them.

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "codec/attribute_commands.hpp"
#include "codec/request_errors.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/packet.hpp"
#include "utils/conversion.hpp"

namespace velmora::codec {


// One attribute of the answer. `value` is empty only for an ObjectClass or KeyType the
// HSM reported with a number this system does not know (Unknown).
struct AllAttributesEntry {
    core::AttributeTag tag;
    std::optional<core::Attribute> value;
    friend bool operator==(const AllAttributesEntry&, const AllAttributesEntry&) = default;
};

struct AllAttributes {
    std::vector<AllAttributesEntry> attributes;
    std::uint32_t not_converted = 0;  // records that gave no attribute
    friend bool operator==(const AllAttributes&, const AllAttributes&) = default;
};

// The size the HSM asks for, or the attributes.
using GetAllAttributesOutcome = std::variant<std::uint32_t, AllAttributes>;

inline constexpr std::uint16_t kGetAllAttributesSizeOpcode = 0x21;
inline constexpr std::uint16_t kGetAllAttributesOpcode = 0x22;

// A nested template value at the cursor: its decoded attributes, or nothing when it holds
// an attribute type answers do not carry (the record is then dropped).
[[nodiscard]] std::expected<std::optional<std::vector<core::Attribute>>, utils::ConversionError> decode_sub_template(
    utils::ByteCursor& cursor);

// Values wanted: opcode 0x22 with a buffer of `data_size` + 12 bytes; else the size
// query (0x21) without a buffer.
[[nodiscard]] std::expected<marshaling::HsmRequest, GetAllAttributesRequestError> create_get_all_attributes_request(
    std::uint32_t session_handle, std::uint64_t object_handle, bool values_wanted, std::uint32_t data_size);
[[nodiscard]] std::expected<GetAllAttributesOutcome, core::FirmwareError> process_get_all_attributes_response(
    marshaling::HsmResponse response);

}  // namespace velmora::codec
