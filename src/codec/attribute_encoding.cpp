/*
 * Turns attribute objects into records of big-endian type, big-endian length and value, and joins
 * those records into the templates sent to the HSM. A single attribute passes through plain_value
 * or, if secret, straight from its own storage, and then into secret_record. Key templates go
 * through key_template_entry first, which swaps in other types or value forms for some kinds,
 * while nested templates use the plain form throughout. encode_key_template_with_sub_templates
 * ties both together: attributes, access record, optional share-user record, then nested
 * templates. The reverse tables turn numbers from answers back into kinds, key types and object
 * classes. The code keeps no mutable state between calls, and a failure at any step drops the
 * partly built template.
 */
#include "codec/attribute_encoding.hpp"

#include <limits>
#include <string>

#include <fmt/format.h>

#include "codec/host_encoding_errors.hpp"
#include "core/attribute_values.hpp"
#include "core/error_payload.hpp"
#include "marshaling/binding_records.hpp"
#include "marshaling/byte_order.hpp"
#include "marshaling/key_template.hpp"
#include "platform/log.hpp"
#include "utils/format.hpp"

namespace velmora::codec {

namespace {

using core::Attribute;
using T = core::AttributeTag;
using ACK = AttributeConversionErrorKind;
using MK = marshaling::MarshalingErrorKind;

// Key templates write three things under this type: the modulus length, the ML-DSA parameter set
// and the number of an EC curve. The number alone therefore does not tell which of them a record
// holds.
constexpr std::uint32_t kTypeModulusBits = 0x121;
constexpr std::uint32_t kTypeModulus = 0x120;
constexpr std::uint32_t kTypePublicExponent = 0x122;

namespace template_buffer {
using Kind = TemplateBufferErrorKind;
// The rows follow the order in which the header declares the kinds. A new kind needs its row in
// the matching place.
constexpr core::Row kRows[] = {
    VELMORA_ROW(AttributesToBuffer, "{}", Payload, Payload),
    VELMORA_ROW(SubTemplateToBuffer, "Invalid sub template {} for Ark1. Error: {}", Payload, Payload),
    VELMORA_ROW(AttributeRequest, "{}", Payload, Payload),
};
static_assert(core::rows_in_order(kRows));
}  // namespace template_buffer

AttributeConversionError with_attribute(ACK kind, Attribute a) {
    return AttributeConversionError(kind, {core::Field::attribute(std::move(a))});
}

// Adds no terminator. Callers append the line feed, zero byte or binary tail that their form
// needs.
Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes big_bytes(const core::BigEndianUnsignedBigInteger& n) { return Bytes(n.bytes().begin(), n.bytes().end()); }

// The value of one plain template entry.
std::expected<Bytes, AttributeConversionError> plain_value(const Attribute& a) {
    // The switch deals with kinds that need their own conversion or are refused. The rest fall
    // through to the tests on the held type after it, so a kind whose held type would encode
    // wrongly must get a case here.
    const auto& v = a.value();
    switch (a.tag()) {
        case T::ObjectClass: {
            const auto id = core::to_object_class_id(*a.get<T::ObjectClass>());
            // A class without an id counts as a bad value, not as an unsupported attribute, so the
            // caller can tell the two apart.
            if (!id) return std::unexpected(with_attribute(ACK::InvalidAttributeValue, a));
            return number_text(static_cast<std::uint32_t>(*id));
        }
        case T::KeyType: return number_text(key_type_number(*a.get<T::KeyType>()));
        // These kinds are refused by name. Without the cases, one that holds a flag or bytes would
        // reach the tests below the switch and be encoded.
        case T::CertificateType:
        case T::CertificateCategory:
        case T::Copyable:
        case T::StartDate:
        case T::EndDate:
        case T::Issuer:
        case T::PublicKeyInfo:
        case T::SerialNumber:
        case T::Subject:
        case T::WrapTemplate:
        case T::UnwrapTemplate:
        case T::SignRecover:
        case T::VerifyRecover: return std::unexpected(with_attribute(ACK::UnsupportedAttribute, a));
        case T::MldsaAlgorithm: return number_text(static_cast<std::uint8_t>(*a.get<T::MldsaAlgorithm>()));
        // The plain form of both quorum values is number text. In a key template
        // key_template_entry catches them earlier and writes vendor records instead.
        case T::ManageKeyQuorumValue: return number_text(*a.get<T::ManageKeyQuorumValue>());
        case T::UseKeyQuorumValue: return number_text(*a.get<T::UseKeyQuorumValue>());
        case T::ModulusBits: return number_text(*a.get<T::ModulusBits>());
        case T::Size: return number_text(*a.get<T::Size>());
        case T::Label: return label_to_c_string(*a.get<T::Label>());
        default: break;
    }
    // Flags become number text too: true gives the two bytes 31 0A, false gives 30 0A. A held type
    // that matches none of these three tests ends in UnsupportedAttribute.
    if (const auto* b = std::get_if<bool>(&v)) return number_text(*b ? 1 : 0);
    if (const auto* bytes = std::get_if<Attribute::Bytes>(&v)) return *bytes;
    if (const auto* n = std::get_if<core::BigEndianUnsignedBigInteger>(&v)) return big_bytes(*n);
    return std::unexpected(with_attribute(ACK::UnsupportedAttribute, a));
}

// A plain buffer taken into secret storage (the plain one is wiped as it goes).
TemplateBytes to_secret(Bytes&& b) { return TemplateBytes::from_vec(std::move(b)); }

// Record (type, length, value) built straight into secret storage.
std::expected<TemplateBytes, AttributeConversionError> secret_record(std::uint32_t type,
                                                                     std::span<const std::uint8_t> value) {
    // The length field has 32 bits. Without this check the cast below would cut a larger size down
    // and the record would announce fewer bytes than follow.
    if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(AttributeConversionError(ACK::TypeConversionTou32, {core::Field::number(value.size())}));
    }
    // The head holds just type and length, so ordinary memory is enough for it. Type 0x120 with a
    // three-byte value gives 00 00 01 20 00 00 00 03 and then the value, 11 bytes in all.
    Bytes head;
    marshaling::append_be<std::uint32_t>(head, type);
    marshaling::append_be<std::uint32_t>(head, static_cast<std::uint32_t>(value.size()));
    // Room for the whole record is reserved up front, so the two appends need not grow the buffer
    // while it holds part of a secret.
    auto out = TemplateBytes::with_capacity(head.size() + value.size());
    if (!out.extend_from_slice(head) || !out.extend_from_slice(value)) {
        return std::unexpected(AttributeConversionError(ACK::ConversionToBufferFailed));
    }
    return out;
}

// One plain template record, built in secret storage; a secret value goes straight from
// its own storage into the record.
std::expected<TemplateBytes, AttributeConversionError> template_record(const Attribute& a) {
    // Secret values must branch off before plain_value, which returns an ordinary vector and would
    // leave a copy of the key material outside secret storage.
    if (const auto* secret = std::get_if<core::SecretBytes>(&a.value())) {
        const auto type = attribute_type_number(a.tag());
        if (!type.supported) return std::unexpected(with_attribute(ACK::UnsupportedAttribute, a));
        return secret_record(type.number, secret->bytes());
    }
    // The value is converted before the type number is looked up, so an attribute that fails on
    // both counts reports the error of its value.
    auto value = plain_value(a);
    if (!value) return std::unexpected(std::move(value.error()));
    const auto type = attribute_type_number(a.tag());
    if (!type.supported) return std::unexpected(with_attribute(ACK::UnsupportedAttribute, a));
    return secret_record(type.number, *value);
}

// Keeps the cause as the inner error and adds the attribute's name, so a failed template tells
// which entry stopped it.
TemplateError invalid_attribute(const Attribute& a, core::InnerErrorBox cause) {
    return TemplateError::with_inner(MK::InvalidAttribute, std::move(cause), std::string(core::name_of(a.tag())));
}

// One entry of a key template, with the replacements of that form.
std::expected<TemplateBytes, TemplateError> key_template_entry(const Attribute& a) {
    // Brings the ordinary-memory encoders to this function's result type: errors gain the
    // attribute's name, and bytes are moved into secret storage.
    auto convert = [&a](std::expected<Bytes, AttributeConversionError> r) -> std::expected<TemplateBytes, TemplateError> {
        if (!r) return std::unexpected(invalid_attribute(a, std::move(r.error())));
        return to_secret(std::move(*r));
    };
    switch (a.tag()) {
        // The parameter set travels as number text under the modulus-bits type.
        case T::MldsaAlgorithm:
            return convert(encode_attribute_bytes(
                kTypeModulusBits, number_text(static_cast<std::uint8_t>(*a.get<T::MldsaAlgorithm>()))));
        // The parameters are not sent themselves. They are matched to a known curve and that
        // curve's number goes out as text under the modulus-bits type; parameters that match no
        // curve fail the entry.
        case T::EcParams: {
            const auto curve = ec_curve_from_ec_params(*a.get<T::EcParams>());
            if (!curve) {
                return std::unexpected(
                    invalid_attribute(a, codec::EcParamToNidError(codec::EcParamToNidErrorKind::EcParamToNid)));
            }
            return convert(encode_attribute_bytes(kTypeModulusBits, number_text(curve_number(*curve))));
        }
        // The point passes through the big integer type, and the record carries the bytes that
        // type hands back, under the modulus type. No DER wrapping is added here.
        case T::EcPoint: {
            const auto stripped = core::BigEndianUnsignedBigInteger(*a.get<T::EcPoint>());
            return convert(encode_attribute_bytes(kTypeModulus, big_bytes(stripped)));
        }
        // The exponent is sent as decimal text, so it must fit 32 bits. 65537 becomes "65537" and
        // a line feed, a six-byte value under type 0x122.
        case T::PublicExponent: {
            const auto e = a.get<T::PublicExponent>()->to_u32();
            if (!e) return std::unexpected(invalid_attribute(a, std::move(e.error())));
            return convert(encode_attribute_bytes(kTypePublicExponent, number_text(*e)));
        }
        // The value is an eight-character prefix and four big-endian bytes, 12 bytes in all: a
        // quorum of 2 ends in 00 00 00 02. The prefix is what tells it from other vendor records,
        // which share one type.
        case T::ManageKeyQuorumValue: {
            Bytes v = ascii("m_value:");
            marshaling::append_be<std::uint32_t>(v, *a.get<T::ManageKeyQuorumValue>());
            return convert(encode_vendor_attribute(v));
        }
        // Here the prefix has nine characters and the number takes a single byte, so the value is
        // 10 bytes long.
        case T::UseKeyQuorumValue: {
            Bytes v = ascii("m_value2:");
            v.push_back(*a.get<T::UseKeyQuorumValue>());
            return convert(encode_vendor_attribute(v));
        }
        // Kinds without a special form use the plain record. Secret values also come this way and
        // so never pass through the ordinary-memory path of convert.
        default: {
            auto r = template_record(a);
            if (!r) return std::unexpected(invalid_attribute(a, std::move(r.error())));
            return std::move(*r);
        }
    }
}

}  // namespace

std::span<const core::Row> TemplateBufferError::table() noexcept { return template_buffer::kRows; }

// 2048 becomes 32 30 34 38 0A: no padding and no sign, and the line feed is counted in the
// record's length.
Bytes number_text(std::uint64_t n) { return ascii(fmt::format("{}\n", n)); }

// Same layout and size limit as secret_record, but the result lies in ordinary memory. Key
// material belongs in secret_record instead.
std::expected<Bytes, AttributeConversionError> encode_attribute_bytes(std::uint32_t type,
                                                                      std::span<const std::uint8_t> value) {
    if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(AttributeConversionError(ACK::TypeConversionTou32, {core::Field::number(value.size())}));
    }
    Bytes out;
    out.reserve(8 + value.size());
    marshaling::append_be<std::uint32_t>(out, type);
    marshaling::append_be<std::uint32_t>(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Gives the plain form without the key-template replacements, so a quorum value comes out as
// number text and not as a vendor record.
std::expected<TemplateBytes, AttributeConversionError> encode_template_attribute(Attribute attribute) {
    return template_record(attribute);
}

std::expected<Bytes, AttributeConversionError> encode_u8_text_attribute(std::uint8_t count) {
    return marshaling::encode_u8_text_attribute(count);
}

// Quorum values and the share-user list all use this one type, so the value has to begin with a
// text prefix that identifies it.
std::expected<Bytes, AttributeConversionError> encode_vendor_attribute(std::span<const std::uint8_t> value) {
    return encode_attribute_bytes(kTypeVendor, value);
}

std::expected<Bytes, AttributeConversionError> encode_wrap_template_attribute(std::span<const std::uint8_t> value) {
    return encode_attribute_bytes(kTypeWrapTemplate, value);
}

std::expected<Bytes, AttributeConversionError> encode_unwrap_template_attribute(std::span<const std::uint8_t> value) {
    return encode_attribute_bytes(kTypeUnwrapTemplate, value);
}

// Ids 1 and 258 give "users:", 00 00, 00 01, 01 02, which is 12 bytes. No count is written, so a
// reader has to derive it from the record length; an empty list still yields the first eight
// bytes. Order and duplicates are kept as given.
Bytes encode_share_users_list(std::span<const std::uint16_t> ids) {
    Bytes v = ascii("users:");
    v.push_back(0);
    v.push_back(0);
    for (std::uint16_t id : ids) marshaling::append_be<std::uint16_t>(v, id);
    platform::log(platform::LogLevel::trace, kAttributeLogTarget, "user buff {}", utils::debug(v));
    return v;
}

std::expected<Bytes, AttributeConversionError> label_to_c_string(std::string_view label) {
    // A zero byte inside the label would end the C string early and hide the rest, so such a label
    // is refused. An empty label passes and becomes one zero byte.
    if (label.find('\0') != std::string_view::npos) {
        return std::unexpected(AttributeConversionError(ACK::ConversionToBufferFailed));
    }
    Bytes v = ascii(label);
    v.push_back(0);
    return v;
}

AttributeTypeNumber attribute_type_number(core::AttributeTag tag) noexcept {
    const auto code = core::attribute_hsm_code(tag);
    // Callers must test supported before they use number, because the 0 returned here stands for
    // no number at all.
    if (!code) return {};
    return {true, *code};
}

core::Attribute empty_attribute(core::AttributeTag tag) {
    namespace d = core::attribute_detail;
    using V = Attribute::Value;
    V v;
    // The tag selects which alternative of the value variant it holds, and building by index keeps
    // alternatives distinct even where their C++ types match. A new alternative needs its own
    // case, since unlisted ones are built as a template.
    switch (d::kValueIndex[static_cast<std::size_t>(tag)]) {
        case d::kClass: v = V(std::in_place_index<d::kClass>, core::ObjectClass::SecretKey); break;
        case d::kKeyType: v = V(std::in_place_index<d::kKeyType>, core::KeyType::GenericSecret); break;
        case d::kCertType: v = V(std::in_place_index<d::kCertType>, core::CertificateType::X509); break;
        case d::kCertCat: v = V(std::in_place_index<d::kCertCat>, core::CertificateCategory::Unspecified); break;
        case d::kBool: v = V(std::in_place_index<d::kBool>, false); break;
        case d::kDate: v = V(std::in_place_index<d::kDate>); break;
        case d::kBytes: v = V(std::in_place_index<d::kBytes>); break;
        case d::kText: v = V(std::in_place_index<d::kText>); break;
        case d::kBig: v = V(std::in_place_index<d::kBig>); break;
        case d::kMldsa: v = V(std::in_place_index<d::kMldsa>, core::MldsaAlgorithm::MlDsa44); break;
        case d::kU32: v = V(std::in_place_index<d::kU32>, 0u); break;
        case d::kU64: v = V(std::in_place_index<d::kU64>, std::uint64_t{0}); break;
        case d::kU8: v = V(std::in_place_index<d::kU8>, std::uint8_t{0}); break;
        case d::kSecret: v = V(std::in_place_index<d::kSecret>); break;
        default: v = V(std::in_place_index<d::kTemplate>); break;
    }
    // The result of make is dereferenced without a test. That relies on the value built above
    // being of the alternative kValueIndex lists for this tag.
    return *Attribute::make(tag, std::move(v));
}

std::optional<core::Attribute> attribute_kind_from_type_number(std::uint32_t number) {
    // Answers carry these numbers; 0x121 always reads as ModulusBits.
    switch (number) {
        // These fixed numbers are settled before the table scan and take precedence over it.
        case 0x121: return empty_attribute(T::ModulusBits);
        case 0x109: return empty_attribute(T::SignRecover);
        case 0x10B: return empty_attribute(T::VerifyRecover);
        case 0xF000000D: return empty_attribute(T::ManageKeyQuorumValue);
        case 0xF000000F: return empty_attribute(T::UseKeyQuorumValue);
        // Numbers listed here give nothing even if a tag in the table carries one of them, so they
        // must stay ahead of the scan.
        case 0x181:
        case 0x011:
        case kTypeWrapTemplate:
        case kTypeUnwrapTemplate:
        case kTypeVendor: return std::nullopt;
        default: break;
    }
    // Walks the tags in numeric order, which needs them to run from 0 without gaps up to the
    // count. If two tags share a number, the lower tag wins.
    for (std::size_t i = 0; i < core::kAttributeTagCount; ++i) {
        const auto tag = static_cast<T>(i);
        const auto type = attribute_type_number(tag);
        if (type.supported && type.number == number) return empty_attribute(tag);
    }
    return std::nullopt;
}

std::optional<core::KeyTypeId> key_type_id_from_u32(std::uint32_t id) noexcept { return core::key_type_id_from(id); }

std::uint32_t key_type_number(core::KeyType t) noexcept {
    return static_cast<std::uint32_t>(core::to_key_type_id(t));
}

// Works in two steps so that the error tells a number that is no known id from a known id without
// a key type here. Both errors carry the number.
std::expected<core::KeyType, KeyTypeIdError> key_type_from_id(std::uint32_t id) {
    const auto known = key_type_id_from_u32(id);
    if (!known) return std::unexpected(KeyTypeIdError(core::KeyTypeIdErrorKind::InvalidKeyTypeId, core::payload(id)));
    const auto t = core::to_key_type(*known);
    if (!t) {
        return std::unexpected(KeyTypeIdError(core::KeyTypeIdErrorKind::UnsupportedKeyTypeId, core::payload(id)));
    }
    return *t;
}

std::expected<core::ObjectClass, ObjectClassIdError> object_class_from_id(std::uint32_t number) {
    using K = core::ObjectClassIdErrorKind;
    // 2, 3 and 4 are accepted. 0 and 1 are reported as unsupported, while a number such as 7 is
    // reported as invalid.
    switch (number) {
        case 2: return core::ObjectClass::PublicKey;
        case 3: return core::ObjectClass::PrivateKey;
        case 4: return core::ObjectClass::SecretKey;
        case 0:
        case 1: return std::unexpected(ObjectClassIdError(K::UnsupportedObjectClassId, core::payload(number)));
        default: return std::unexpected(ObjectClassIdError(K::InvalidObjectClassId, core::payload(number)));
    }
}

// Stops at the first attribute that fails. Duplicates are not looked for, and an empty list gives
// an empty buffer, which is not an error.
std::expected<TemplateBytes, TemplateError> encode_key_template_attributes(
    const std::vector<core::Attribute>& attributes) {
    TemplateBytes out;
    for (const auto& a : attributes) {
        auto entry = key_template_entry(a);
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (!out.extend_from_slice(entry->as_slice())) return std::unexpected(TemplateError(MK::DataLengthTooLarge));
    }
    return out;
}

std::expected<TemplateBytes, TemplateError> encode_key_template(std::vector<core::Attribute> attributes,
                                                                ShareUsers share_users) {
    auto entries = encode_key_template_attributes(attributes);
    if (!entries) return std::unexpected(std::move(entries.error()));
    TemplateBytes out = std::move(*entries);
    // The access record of every key type's template, by one rule.
    auto access = marshaling::encode_access_record(share_users, kAttributeLogTarget);
    if (!access) return std::unexpected(std::move(access.error()));
    if (!out.extend_from_slice(*access)) return std::unexpected(TemplateError(MK::DataLengthTooLarge));
    // A missing list and an empty one differ: without a list no record is added, while an empty
    // list still adds one with the bare prefix.
    if (share_users) {
        auto users = encode_vendor_attribute(encode_share_users_list(*share_users));
        if (!users) {
            // The returned error has no room for the cause in this case, so the log line is the
            // one place where it is kept.
            platform::log(platform::LogLevel::err, kAttributeLogTarget, "Failed to retrieve share user request buffer in bytes: {}",
                          users.error().display());
            return std::unexpected(TemplateError(MK::InvalidShareUserValue));
        }
        if (!out.extend_from_slice(*users)) return std::unexpected(TemplateError(MK::DataLengthTooLarge));
    }
    return out;
}

std::expected<TemplateBytes, SubTemplateError> encode_sub_template_attributes(std::vector<core::Attribute> attributes) {
    // The count goes into a 32-bit header field, so a longer list could not be written truthfully.
    if (attributes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(
            SubTemplateError(SubTemplateErrorKind::ExceededAttributeLimit, core::payload(attributes.size())));
    }
    // Wraps the storage error in the Internal kind, so each size failure below reports the same
    // error.
    auto too_large = [] {
        return std::unexpected(SubTemplateError(
            SubTemplateErrorKind::Internal,
            {core::Field::cause(core::InnerErrorBox(marshaling::MarshalingError(MK::DataLengthTooLarge)))}));
    };
    TemplateBytes entries;
    for (auto& a : attributes) {
        auto e = template_record(a);
        if (!e) return std::unexpected(SubTemplateError(SubTemplateErrorKind::AttributeConversion, core::payload(e.error())));
        if (!entries.extend_from_slice(e->as_slice())) return too_large();
    }
    // Header: zero, entry count, total length with the header, all big-endian.
    constexpr std::size_t kHeaderSize = 12;
    // The header size is subtracted from the limit, not added to the entries, so the test itself
    // cannot overflow on any width of size type.
    if (entries.size() > std::numeric_limits<std::uint32_t>::max() - kHeaderSize) return too_large();
    // Built after the entries because it states their total size. One flag entry takes 8 + 2 = 10
    // bytes, so the header reads 0, 1, 22.
    Bytes header;
    marshaling::append_be<std::uint32_t>(header, 0);
    marshaling::append_be<std::uint32_t>(header, static_cast<std::uint32_t>(attributes.size()));
    marshaling::append_be<std::uint32_t>(header, static_cast<std::uint32_t>(entries.size() + kHeaderSize));
    auto out = TemplateBytes::with_capacity(kHeaderSize + entries.size());
    if (!out.extend_from_slice(header) || !out.extend_from_slice(entries.as_slice())) return too_large();
    return out;
}

std::expected<TemplateBytes, SubTemplateFailure> encode_sub_templates(SubTemplateMap sub_templates) {
    TemplateBytes out;
    // The map yields each kind at most once and in key order, so the records come out in the same
    // order whatever the order of insertion. An empty map gives an empty buffer.
    for (auto& [kind, attributes] : sub_templates) {
        auto value = encode_sub_template_attributes(std::move(attributes));
        // The kind travels with the error because the caller prints it in its message.
        if (!value) return std::unexpected(SubTemplateFailure{kind, core::InnerErrorBox(std::move(value.error()))});
        // The finished nested template, header included, becomes the value of one ordinary record.
        // An empty attribute list therefore still costs 8 + 12 = 20 bytes.
        auto entry = secret_record(kind == SubTemplateKind::WrapTemplate ? kTypeWrapTemplate : kTypeUnwrapTemplate,
                                   value->as_slice());
        if (!entry) return std::unexpected(SubTemplateFailure{kind, core::InnerErrorBox(std::move(entry.error()))});
        if (!out.extend_from_slice(entry->as_slice())) {
            return std::unexpected(
                SubTemplateFailure{kind, core::InnerErrorBox(marshaling::MarshalingError(MK::DataLengthTooLarge))});
        }
    }
    return out;
}

std::expected<EncodedTemplate, TemplateBufferError> encode_key_template_with_sub_templates(
    std::vector<core::Attribute> attributes, SubTemplateMap sub_templates, ShareUsers share_users) {
    using K = TemplateBufferErrorKind;
    // Both counts must be read before the containers are moved into the encoders below, since
    // their sizes cannot be relied on afterwards.
    const std::uint64_t n = attributes.size();
    const std::uint64_t m = sub_templates.size();
    auto bytes = encode_key_template(std::move(attributes), std::move(share_users));
    if (!bytes) return std::unexpected(TemplateBufferError(K::AttributesToBuffer, core::payload(bytes.error())));
    auto nested = encode_sub_templates(std::move(sub_templates));
    if (!nested) {
        return std::unexpected(TemplateBufferError(
            K::SubTemplateToBuffer, {core::Field::name(nested.error().kind), core::Field::value(nested.error().error)}));
    }
    // Nested templates come last, behind the access and share-user records that
    // encode_key_template has already appended.
    if (!bytes->extend_from_slice(nested->as_slice())) {
        return std::unexpected(
            TemplateBufferError(K::AttributesToBuffer, core::payload(TemplateError(MK::DataLengthTooLarge))));
    }
    // The added 1 is the access record. Five attributes and two nested templates give 8, and a
    // share-user record does not change that number.
    return EncodedTemplate{std::move(*bytes), n + m + 1};
}

// Same bytes as encode_template_attribute, but the error is boxed so that the signature fits the
// callback.
std::expected<TemplateBytes, core::InnerErrorBox> attribute_encoder(const core::Attribute& attribute) {
    auto r = template_record(attribute);
    if (!r) return std::unexpected(core::InnerErrorBox(std::move(r.error())));
    return std::move(*r);
}

std::expected<Bytes, core::InnerErrorBox> der_encode_ec_point(CurveId curve, std::span<const std::uint8_t> point) {
    platform::log(platform::LogLevel::trace, kAttributeLogTarget, "DER encoding EC Point");
    // A failed conversion is returned as it came, and the success line is logged just when there
    // is a result.
    auto der = uncompressed_point_to_der(curve, point);
    if (der) platform::log(platform::LogLevel::trace, kAttributeLogTarget, "Successfully DER encoded ec point value.");
    return der;
}

}  // namespace velmora::codec
