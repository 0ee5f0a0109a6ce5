#pragma once
// The key-template buffer of key-pair generation and public-key import: the encoded
// attribute records, then the access record and, for a shared key, the share-user record.
// Built in secret storage, since a template may carry key material.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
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
// Access record (type 0x171): the count's decimal digits and a line feed.
[[nodiscard]] Bytes encode_u8_text_attribute(std::uint8_t count);
// "users:", two zero bytes, then each id as big-endian u16.
[[nodiscard]] Bytes encode_share_users_list(std::span<const std::uint16_t> users);

// The curve number sent in place of an EcParams value (DER object identifier); nothing
// for an unknown curve.
[[nodiscard]] std::optional<std::uint32_t> ec_curve_number(std::span<const std::uint8_t> ec_params_der);

// The access record that ends every key template, whatever the key type: 1 without share
// users, else their count plus one, which must fit 8 bits (at most 254 users). A longer list
// is logged at ERROR under `log_target` and refused as InvalidShareUserValue.
[[nodiscard]] std::expected<Bytes, KeyTemplateError> encode_access_record(
    const std::optional<std::vector<std::uint16_t>>& share_users, std::string_view log_target);

// EC form: EcParams becomes a ModulusBits record with the curve number.
[[nodiscard]] std::expected<secret_alloc::SecretVec, KeyTemplateError> encode_ec_key_template(
    std::vector<core::Attribute> attributes, std::optional<std::vector<std::uint16_t>> share_users,
    const AttributeEncoder& encode);
// ML-DSA form: MldsaAlgorithm becomes a ModulusBits record with the parameter set.
[[nodiscard]] std::expected<secret_alloc::SecretVec, KeyTemplateError> encode_mldsa_key_template(
    std::vector<core::Attribute> attributes, std::optional<std::vector<std::uint16_t>> share_users,
    const AttributeEncoder& encode);

}  // namespace velmora::marshaling
