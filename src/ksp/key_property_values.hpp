#pragma once
// Key properties as values: what a get answers, computed from a key's attributes, and
// what a set changes in the templates of a key not yet generated. No HSM traffic here;
// the exports fetch the attributes and hold the key's lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/attribute.hpp"
#include "ksp/key_errors.hpp"
#include "platform/cng.hpp"

namespace velmora::ksp {

// P answers the name, usage and export policy, Q the size and curve. For a key being
// created P is its private template and Q its public one; for a generated key both are
// the attributes of the same HSM object. The recorded name stands in for an empty Id.
struct KeyPropertyAttributes {
    std::span<const core::Attribute> p;
    std::span<const core::Attribute> q;
    std::optional<std::string> recorded_name;
};

// "Security Descr" needs a security-information bit; every other name allows only
// NCRYPT_SILENT_FLAG and NCRYPT_PERSIST_ONLY_FLAG. The persist-only flag then answers
// PropertyListNotFound: no property is persisted apart from the key.
[[nodiscard]] std::expected<void, GetKeyPropertyError> check_get_key_property_flags(std::string_view name,
                                                                                  platform::DWORD flags);

// The value's bytes: 32-bit numbers little-endian, texts UTF-16LE with their terminator.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, GetKeyPropertyError> key_property_value(
    std::string_view name, const KeyPropertyAttributes& attributes);

// The templates of a key being created.
struct KeyTemplates {
    std::vector<core::Attribute>& private_template;
    std::vector<core::Attribute>& public_template;
};

// "Length" (RSA: a length the key advertises in "Lengths"; EC: the curve's own size),
// "Key Usage" and "Export Policy". Any other name is UnsupportedProperty. A failed set
// leaves both templates as they were.
[[nodiscard]] std::expected<void, SetKeyPropertyError> set_key_property_on_templates(std::string_view name,
                                                                                   std::span<const std::uint8_t> value,
                                                                                   KeyTemplates templates);

// The lengths an RSA key advertises: minimum, maximum, increment, default.
inline constexpr platform::NCRYPT_SUPPORTED_LENGTHS kRsaLengths{2048, 4096, 256, 2048};

}  // namespace velmora::ksp
