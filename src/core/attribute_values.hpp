#pragma once
// Attributes in their HSM form: the code and read size of each attribute, and reading a
// value the HSM returned.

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

// The OpenSSL NID of a DER named-curve identifier the HSM accepts.
[[nodiscard]] std::optional<std::uint32_t> curve_nid_of(std::span<const std::uint8_t> der_oid) noexcept;

}  // namespace velmora::core
