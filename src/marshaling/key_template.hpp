#pragma once
// The key-template buffer of key-pair generation and public-key import: the encoded
// attribute records, then the access record and, for a shared key, the share-user record.
// Built in secret storage, since a template may carry key material.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/attribute.hpp"
#include "core/inner_error.hpp"
#include "marshaling/marshaling_error.hpp"
#include "secret_alloc/secret_vec.hpp"

namespace velmora::marshaling {

using Bytes = std::vector<std::uint8_t>;

// Encodes one attribute as a template record (the command codec's attribute encoder);
// the record is in secret storage, as its value may be key material.
using AttributeEncoder =
    std::function<std::expected<secret_alloc::SecretVec, core::InnerErrorBox>(const core::Attribute&)>;

// Record: big-endian type, big-endian length, value. Nothing for a value of 2^32 bytes or more.
[[nodiscard]] std::optional<Bytes> encode_attribute_bytes(std::uint32_t type, std::span<const std::uint8_t> value);
// Vendor record (type 0x80000000).
[[nodiscard]] std::optional<Bytes> encode_vendor_attribute(std::span<const std::uint8_t> value);
// Access record (type 0x171): one decimal digit and a line feed in its 2-byte value.
// A count that needs two digits does not fit and gives nothing.
[[nodiscard]] std::optional<Bytes> encode_u8_text_attribute(std::uint8_t count);
// "users:", two zero bytes, then each id as big-endian u16.
[[nodiscard]] Bytes encode_share_users_list(std::span<const std::uint16_t> users);

// The curve number sent in place of an EcParams value (DER object identifier); nothing
// for an unknown curve.
[[nodiscard]] std::optional<std::uint32_t> ec_curve_number(std::span<const std::uint8_t> ec_params_der);

// Most share users a key can have: the access record holds their count plus one as a
// single digit.
inline constexpr std::size_t kMaxShareUsers = 8;

// EC form: EcParams becomes a ModulusBits record with the curve number.
[[nodiscard]] std::expected<secret_alloc::SecretVec, KeyTemplateError> encode_ec_key_template(
    std::vector<core::Attribute> attributes, std::optional<std::vector<std::uint16_t>> share_users,
    const AttributeEncoder& encode);
// ML-DSA form: MldsaAlgorithm becomes a ModulusBits record with the parameter set.
[[nodiscard]] std::expected<secret_alloc::SecretVec, KeyTemplateError> encode_mldsa_key_template(
    std::vector<core::Attribute> attributes, std::optional<std::vector<std::uint16_t>> share_users,
    const AttributeEncoder& encode);

}  // namespace velmora::marshaling
