#pragma once
// Attributes as the HSM numbers and encodes them in templates: the entry encoders, the
// number tables (attribute types both ways, key types, object classes), the key
// template with its access and share-user entries, nested wrap/unwrap templates, and
// the errors of all of it.
//
// Template values: numbers and flags as decimal text with one line feed, byte strings
// unchanged, labels as UTF-8 with one zero byte.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/provider_request_errors.hpp"
#include "core/attribute.hpp"
#include "core/attribute_value_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/value_types.hpp"
#include "encoding/ec_point.hpp"
#include "marshaling/marshaling_error.hpp"
#include "secret_alloc/secret_vec.hpp"

namespace velmora::codec {

using Bytes = std::vector<std::uint8_t>;

// The curves and point encodings attribute values are read and written with.
using encoding::curve_from_number;
using encoding::curve_number;
using encoding::curve_oid_der;
using encoding::CurveId;
using encoding::ec_curve_from_ec_params;
using encoding::ed25519_raw_key_to_der;
using encoding::is_der_encoded_point;
using encoding::uncompressed_point_to_der;

// Log target of the attribute encoding and attribute commands.
inline constexpr std::string_view kAttributeLogTarget = "velmora_codec::attribute";

using core::AttributeConversionError;
using core::AttributeConversionErrorKind;
using core::KeyTypeIdError;
using core::ObjectClassIdError;
// The error of one nested template's attribute list.
using SubTemplateError = codec::SubTemplateEncodingError;
using SubTemplateErrorKind = codec::SubTemplateEncodingErrorKind;
// The error of a key template: InvalidAttribute, UnsupportedAttribute,
// InvalidAccessAttributeValue, InvalidShareUserValue.
using TemplateError = marshaling::KeyTemplateError;

// The error of a key template with its nested templates.
VELMORA_CATALOG_ERROR(TemplateBufferError, AttributesToBuffer /* TemplateError */,
                      SubTemplateToBuffer /* sub-template kind, inner */, AttributeRequest /* AttributeConversionError */);

using SubTemplateKind = core::SubTemplateKind;
using SubTemplateMap = std::map<SubTemplateKind, std::vector<core::Attribute>>;
using ShareUsers = std::optional<std::vector<std::uint16_t>>;

inline constexpr std::uint32_t kTypeAccess = 0x171;
inline constexpr std::uint32_t kTypeVendor = 0x80000000;
inline constexpr std::uint32_t kTypeWrapTemplate = 0x40000211;
inline constexpr std::uint32_t kTypeUnwrapTemplate = 0x40000212;

// ---- entries ----
// Templates may carry secret values (Value, private key components), so they are built
// in secret storage: every buffer they give up on the way is wiped.
using TemplateBytes = secret_alloc::SecretVec;
// One entry, in secret storage whatever its value.
[[nodiscard]] std::expected<TemplateBytes, AttributeConversionError> encode_template_attribute(
    core::Attribute attribute);
[[nodiscard]] std::expected<Bytes, AttributeConversionError> encode_attribute_bytes(std::uint32_t type,
                                                                                    std::span<const std::uint8_t> value);
// The access entry (0x171) with the number text of `count`.
[[nodiscard]] std::expected<Bytes, AttributeConversionError> encode_u8_text_attribute(std::uint8_t count);
[[nodiscard]] std::expected<Bytes, AttributeConversionError> encode_vendor_attribute(std::span<const std::uint8_t> value);
[[nodiscard]] std::expected<Bytes, AttributeConversionError> encode_wrap_template_attribute(
    std::span<const std::uint8_t> value);
[[nodiscard]] std::expected<Bytes, AttributeConversionError> encode_unwrap_template_attribute(
    std::span<const std::uint8_t> value);

// ---- values and tables ----
// "users:", two zero bytes, the ids big-endian.
[[nodiscard]] Bytes encode_share_users_list(std::span<const std::uint16_t> ids);
[[nodiscard]] std::expected<Bytes, AttributeConversionError> label_to_c_string(std::string_view label);
// Decimal digits and one line feed.
[[nodiscard]] Bytes number_text(std::uint64_t n);

struct AttributeTypeNumber {
    bool supported = false;
    std::uint32_t number = 0;
    friend bool operator==(const AttributeTypeNumber&, const AttributeTypeNumber&) = default;
};
[[nodiscard]] AttributeTypeNumber attribute_type_number(core::AttributeTag tag) noexcept;
// The kind (with an empty value) an answer's type number is read as; nothing for
// numbers answers do not carry.
[[nodiscard]] std::optional<core::Attribute> attribute_kind_from_type_number(std::uint32_t number);
// The attribute of `tag` with an empty value (false, 0, empty bytes, SecretKey, GenericSecret).
[[nodiscard]] core::Attribute empty_attribute(core::AttributeTag tag);

[[nodiscard]] std::optional<core::KeyTypeId> key_type_id_from_u32(std::uint32_t id) noexcept;
[[nodiscard]] std::expected<core::KeyType, KeyTypeIdError> key_type_from_id(std::uint32_t id);
[[nodiscard]] std::expected<core::ObjectClass, ObjectClassIdError> object_class_from_id(std::uint32_t number);
[[nodiscard]] std::uint32_t key_type_number(core::KeyType t) noexcept;

// ---- templates ----
// The attributes in list order (key-template forms for MldsaAlgorithm, EcParams,
// EcPoint, PublicExponent and the quorum values), the access entry, then the
// share-user entry when a list is given.
[[nodiscard]] std::expected<TemplateBytes, TemplateError> encode_key_template(std::vector<core::Attribute> attributes,
                                                                              ShareUsers share_users);
// The attribute entries of a key template alone (no access or share-user entry).
[[nodiscard]] std::expected<TemplateBytes, TemplateError> encode_key_template_attributes(
    const std::vector<core::Attribute>& attributes);
// One nested template value: 12-byte header and the plain entries.
[[nodiscard]] std::expected<TemplateBytes, SubTemplateError> encode_sub_template_attributes(
    std::vector<core::Attribute> attributes);

struct SubTemplateFailure {
    SubTemplateKind kind;
    core::InnerErrorBox error;  // a SubTemplateError or an AttributeConversionError
};
[[nodiscard]] std::expected<TemplateBytes, SubTemplateFailure> encode_sub_templates(SubTemplateMap sub_templates);

struct EncodedTemplate {
    TemplateBytes bytes;
    std::uint64_t attribute_count = 0;  // attributes + nested templates + the access entry
};
[[nodiscard]] std::expected<EncodedTemplate, TemplateBufferError> encode_key_template_with_sub_templates(
    std::vector<core::Attribute> attributes, SubTemplateMap sub_templates, ShareUsers share_users);

// The attribute encoder the key template buffer takes as its callback.
[[nodiscard]] std::expected<TemplateBytes, core::InnerErrorBox> attribute_encoder(const core::Attribute& attribute);

// ---- EC points ----
// A raw uncompressed point of the curve as its DER OCTET STRING.
[[nodiscard]] std::expected<Bytes, core::InnerErrorBox> der_encode_ec_point(CurveId curve,
                                                                            std::span<const std::uint8_t> point);

}  // namespace velmora::codec
