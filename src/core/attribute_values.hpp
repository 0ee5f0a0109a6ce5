#pragma once
// Attributes in their HSM form: the code and read size of each attribute, reading a
// value the HSM returned, and writing an attribute record (32-bit code, 32-bit length,
// value; both numbers big-endian) for plain attribute lists and for key templates.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/attribute.hpp"
#include "core/attribute_value_errors.hpp"

namespace velmora::core {

// The attribute's 32-bit HSM code; none for attributes the HSM does not know.
[[nodiscard]] std::optional<std::uint32_t> attribute_hsm_code(AttributeTag tag) noexcept;
// Bytes an attribute-read request reserves for the value; none without a code.
[[nodiscard]] std::optional<std::uint32_t> attribute_read_size(AttributeTag tag) noexcept;

// The attribute of the same tag as `asked`, built from the bytes the HSM returned.
[[nodiscard]] std::expected<Attribute, AttributeValueError> read_attribute_value(const Attribute& asked,
                                                                                 std::span<const std::uint8_t> value);

// One record of a plain attribute list (set-attribute requests, search criteria).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AttributeEncodingError> write_attribute_record(
    const Attribute& attribute);

// One record of a key template (generation, import, unwrap): ML-DSA parameter sets and
// EC curves travel as ModulusBits, EC points as Modulus, the public exponent as text
// and quorum values with their prefixes; everything else as in a plain list.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AttributeConversionError> write_template_record(
    const Attribute& attribute);

// The OpenSSL NID of a DER named-curve identifier the HSM accepts.
[[nodiscard]] std::optional<std::uint32_t> curve_nid_of(std::span<const std::uint8_t> der_oid) noexcept;

}  // namespace velmora::core
