/*
 * Turns the bytes the HSM returns for an attribute into a typed Attribute, and tells which code
 * and read size belong to each tag. One constant table, indexed directly by tag, holds codes,
 * sizes and codings. read_attribute_value hands the asked attribute to read_value, which switches
 * on its tag, parses numbers from decimal text or copies raw bytes, and then joins the result with
 * the tag. Malformed input comes back as an AttributeValueError inside std::expected. A second
 * small table maps DER curve identifiers to NIDs. Nothing here is mutable, so calls may come in
 * any order.
 */
#include "core/attribute_values.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velmora::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using T = AttributeTag;

// How an attribute's value is coded (a plain list's form; the reader uses it for flags).
enum class Coding : std::uint8_t { None, ClassText, KeyTypeText, NumberText, Raw, Utf8, BoolText, TemplateOnly };

// The code alone does not identify an attribute: MldsaAlgorithm and ModulusBits share 0x121, and
// the two quorum values share 0x80000000. Decoding therefore goes by tag and never by code.
struct AttributeRow {
    T tag;
    std::optional<std::uint32_t> code;
    // Zero means that no plain read size exists. This covers rows without a code and also the two
    // templates, which do have one.
    std::uint32_t read_size;
    Coding coding;
};

// Absence needs its own value because 0 is a real code, that of ObjectClass.
constexpr std::optional<std::uint32_t> kNoCode = std::nullopt;

// Code, read size and plain-list coding of every attribute, in tag order.
constexpr AttributeRow kAttributes[] = {
    {T::ObjectClass, 0x0, 11, Coding::ClassText},
    {T::KeyType, 0x100, 11, Coding::KeyTypeText},
    {T::CertificateType, kNoCode, 0, Coding::None},
    {T::CertificateCategory, kNoCode, 0, Coding::None},
    {T::Copyable, kNoCode, 0, Coding::None},
    {T::StartDate, kNoCode, 0, Coding::None},
    {T::EndDate, kNoCode, 0, Coding::None},
    {T::Issuer, kNoCode, 0, Coding::None},
    {T::PublicKeyInfo, kNoCode, 0, Coding::None},
    {T::SerialNumber, kNoCode, 0, Coding::None},
    {T::Subject, kNoCode, 0, Coding::None},
    {T::MldsaAlgorithm, 0x121, 5, Coding::NumberText},
    {T::EcParams, 0x180, 4096, Coding::Raw},
    {T::EcPoint, 0x181, 4096, Coding::Raw},
    {T::Id, 0x102, 128, Coding::Raw},
    {T::CheckValue, 0x173, 8, Coding::Raw},
    {T::Value, 0x11, 800, Coding::Raw},
    {T::Label, 0x3, 128, Coding::Utf8},
    {T::Coefficient, 0x128, 4096, Coding::Raw},
    {T::Exponent1, 0x126, 4096, Coding::Raw},
    {T::Exponent2, 0x127, 4096, Coding::Raw},
    {T::Modulus, 0x120, 4096, Coding::Raw},
    {T::Prime1, 0x124, 4096, Coding::Raw},
    {T::Prime2, 0x125, 4096, Coding::Raw},
    {T::PrivateExponent, 0x123, 4096, Coding::Raw},
    {T::PublicExponent, 0x122, 4096, Coding::Raw},
    {T::ModulusBits, 0x121, 11, Coding::NumberText},
    {T::Size, 0x161, 11, Coding::NumberText},
    {T::AlwaysSensitive, 0x165, 1, Coding::BoolText},
    {T::Decrypt, 0x105, 1, Coding::BoolText},
    {T::Derive, 0x10C, 1, Coding::BoolText},
    {T::Destroyable, 0x172, 1, Coding::BoolText},
    {T::Encrypt, 0x104, 1, Coding::BoolText},
    {T::Extractable, 0x162, 1, Coding::BoolText},
    {T::Local, 0x163, 1, Coding::BoolText},
    {T::Modifiable, 0x170, 1, Coding::BoolText},
    {T::NeverExtractable, 0x164, 1, Coding::BoolText},
    {T::Private, 0x2, 1, Coding::BoolText},
    {T::Sensitive, 0x103, 1, Coding::BoolText},
    {T::Sign, 0x108, 1, Coding::BoolText},
    {T::SignRecover, kNoCode, 0, Coding::None},
    {T::Token, 0x1, 1, Coding::BoolText},
    {T::Trusted, 0x86, 1, Coding::BoolText},
    {T::Unwrap, 0x107, 1, Coding::BoolText},
    {T::Verify, 0x10A, 1, Coding::BoolText},
    {T::VerifyRecover, kNoCode, 0, Coding::None},
    {T::Wrap, 0x106, 1, Coding::BoolText},
    {T::WrapWithTrusted, 0x210, 1, Coding::BoolText},
    {T::WrapTemplate, 0x40000211, 0, Coding::TemplateOnly},
    {T::UnwrapTemplate, 0x40000212, 0, Coding::TemplateOnly},
    {T::ManageKeyQuorumValue, 0x80000000, 5, Coding::NumberText},
    {T::UseKeyQuorumValue, 0x80000000, 5, Coding::NumberText},
};

// Proves at compile time that row i describes tag i and that no tag lacks a row. Without this, a
// misplaced row would silently give one attribute the code and coding of another.
constexpr bool attributes_in_order() {
    for (std::size_t i = 0; i < std::size(kAttributes); ++i) {
        if (static_cast<std::size_t>(kAttributes[i].tag) != i) return false;
    }
    return std::size(kAttributes) == kAttributeTagCount;
}
static_assert(attributes_in_order());

// The tag is used as the index as it is, so it must be one of the declared enumerators.
const AttributeRow& attribute_row_of(T tag) noexcept { return kAttributes[static_cast<std::size_t>(tag)]; }

struct Curve {
    std::array<std::uint8_t, 10> der;
    // Number of bytes of der in use. Shorter identifiers are zero-filled up to 10 bytes, and that
    // filling must stay out of comparisons.
    std::size_t size;
    std::uint32_t nid;
};

// DER OBJECT IDENTIFIERs of the named curves the HSM accepts, with their NIDs.
constexpr Curve kCurves[] = {
    {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01}, 10, 409},  // P-192
    {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 10, 415},  // P-256
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A}, 7, 714},                     // secp256k1
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21}, 7, 713},                     // P-224
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 7, 715},                     // P-384
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 7, 716},                     // P-521
    {{0x06, 0x03, 0x2B, 0x65, 0x70}, 5, 1087},                                // Ed25519
};

// ------------------------------------------------------------------ reading

// Length of the longest valid UTF-8 prefix, or nothing when all of it is valid.
std::optional<std::size_t> utf8_error_at(std::span<const std::uint8_t> s) noexcept {
    // i always rests on the first byte of a sequence, so a reported index points at the start of
    // the broken sequence and not at the byte that broke it.
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            // min is the smallest code point that needs this many bytes; it later exposes overlong
            // forms. The lead bytes C0 and C1 could only begin such forms and fall through to the
            // error.
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {
            return i;
        }
        // A sequence cut off by the end of the input is an error too; this check also keeps the
        // loop below within the span.
        if (i + len > s.size()) return i;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Rejects what the lead byte alone cannot rule out. E0 80 80 decodes to 0, below 0x800, so
        // it is overlong; ED A0 80 decodes to 0xD800, a surrogate; F4 90 80 80 decodes to
        // 0x110000, past the last code point.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return std::nullopt;
}

AttributeValueError invalid_string(std::string message) {
    return AttributeValueError(AttributeValueErrorKind::InvalidString, {Field::text(std::move(message))});
}

AttributeValueError wrong_size() { return AttributeValueError(AttributeValueErrorKind::DataWrongSize); }

// Decimal text of an unsigned number no larger than `max`.
// A line feed after the digits, as the HSM writes number texts, is accepted.
std::expected<std::uint64_t, AttributeValueError> parse_number(std::span<const std::uint8_t> value, std::uint64_t max) {
    // Removes one line feed at most. A lone line feed is kept, so it fails below as an invalid
    // digit and not as a wrong size.
    if (value.size() > 1 && value.back() == '\n') value = value.first(value.size() - 1);
    if (value.empty()) return std::unexpected(wrong_size());
    // Checked before the digits so that broken bytes are reported with their index; valid but
    // non-numeric text gets the digit message instead.
    if (const auto at = utf8_error_at(value)) {
        return std::unexpected(invalid_string(fmt::format("invalid utf-8 sequence from index {}", *at)));
    }
    const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Too large means either overflow of 64 bits or a fully numeric text above max. With max 255,
    // "300" ends here, while "300x" counts as an invalid digit.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && end == text.data() + text.size() && n > max)) {
        return std::unexpected(invalid_string("number too large to fit in target type"));
    }
    // from_chars takes no leading space or plus sign, and no minus sign for an unsigned type, so
    // "-1" fails here. Trailing characters fail because end stops short of the text's end.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::unexpected(invalid_string("invalid digit found in string"));
    }
    return n;
}

// The class and key-type numbers come as 1 to 11 bytes of text.
std::expected<std::uint32_t, AttributeValueError> parse_id(std::span<const std::uint8_t> value) {
    // Eleven bytes hold the largest 32-bit number, 4294967295, plus its line feed.
    if (value.empty() || value.size() > 11) return std::unexpected(wrong_size());
    auto n = parse_number(value, std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<std::uint32_t>(*n);
}

// Each case must return the variant alternative that kValueIndex assigns to the tag, since the
// caller relies on it. Only the tag of asked steers the decoding; its value is not looked at,
// though the unsupported error carries the whole attribute.
std::expected<Attribute::Value, AttributeValueError> read_value(const Attribute& asked, std::span<const std::uint8_t> v) {
    using V = Attribute::Value;
    using E = AttributeValueErrorKind;
    const T tag = asked.tag();
    switch (tag) {
        case T::ObjectClass: {
            auto n = parse_id(v);
            if (!n) return std::unexpected(std::move(n.error()));
            switch (*n) {
                case 2: return V(ObjectClass::PublicKey);
                case 3: return V(ObjectClass::PrivateKey);
                case 4: return V(ObjectClass::SecretKey);
                // Data and certificate are known class numbers without a counterpart here, so "1"
                // gives Unsupported, whereas "7" gives Invalid.
                case 0:
                case 1:
                    return std::unexpected(AttributeValueError(
                        E::ObjectClass, {Field::value(ObjectClassIdError(ObjectClassIdErrorKind::UnsupportedObjectClassId,
                                                                         {Field::number(*n)}))}));
                default:
                    return std::unexpected(AttributeValueError(
                        E::ObjectClass, {Field::value(ObjectClassIdError(ObjectClassIdErrorKind::InvalidObjectClassId,
                                                                         {Field::number(*n)}))}));
            }
        }
        case T::KeyType: {
            auto n = parse_id(v);
            if (!n) return std::unexpected(std::move(n.error()));
            const auto id = key_type_id_from(*n);
            if (!id) {
                return std::unexpected(AttributeValueError(
                    E::KeyType, {Field::value(KeyTypeIdError(KeyTypeIdErrorKind::InvalidKeyTypeId, {Field::number(*n)}))}));
            }
            // The second of two steps: the number was recognised, but it may still have no
            // KeyType, which is reported as unsupported and not as invalid.
            const auto key_type = to_key_type(*id);
            if (!key_type) {
                return std::unexpected(AttributeValueError(
                    E::KeyType,
                    {Field::value(KeyTypeIdError(KeyTypeIdErrorKind::UnsupportedKeyTypeId, {Field::number(*n)}))}));
            }
            return V(*key_type);
        }
        case T::MldsaAlgorithm: {
            // The limit of 0xFF makes the narrowing below lossless; without it, 259 would wrap to
            // 3 and pass as MlDsa65.
            auto n = parse_number(v, 0xFF);
            if (!n) return std::unexpected(std::move(n.error()));
            const auto alg = mldsa_algorithm_from(static_cast<std::uint8_t>(*n));
            if (!alg) return std::unexpected(invalid_string(fmt::format("{}", *n)));
            return V(*alg);
        }
        case T::ManageKeyQuorumValue:
        case T::UseKeyQuorumValue: {
            auto n = parse_number(v, 0xFF);
            if (!n) return std::unexpected(std::move(n.error()));
            // Naming the index picks the alternative outright, so the choice among the three
            // unsigned integer types does not hang on the argument's type.
            return V(std::in_place_index<attribute_detail::kU8>, static_cast<std::uint8_t>(*n));
        }
        case T::ModulusBits: {
            auto n = parse_number(v, std::numeric_limits<std::uint32_t>::max());
            if (!n) return std::unexpected(std::move(n.error()));
            return V(std::in_place_index<attribute_detail::kU32>, static_cast<std::uint32_t>(*n));
        }
        case T::Size: {
            auto n = parse_number(v, std::numeric_limits<std::uint64_t>::max());
            if (!n) return std::unexpected(std::move(n.error()));
            return V(std::in_place_index<attribute_detail::kU64>, *n);
        }
        case T::EcParams:
        case T::EcPoint:
        case T::CheckValue: return V(Bytes(v.begin(), v.end()));
        case T::Value: return V(SecretBytes(v));
        case T::Id: {
            // Trailing zero bytes are treated as padding: 01 00 02 00 00 becomes 01 00 02, and an
            // id of zeros alone becomes empty. An id that really ends in zero is thus shortened as
            // well.
            auto end = v.end();
            while (end != v.begin() && *(end - 1) == 0) --end;
            return V(Bytes(v.begin(), end));
        }
        case T::Label: {
            if (const auto at = utf8_error_at(v)) {
                return std::unexpected(invalid_string(fmt::format("invalid utf-8 sequence from index {}", *at)));
            }
            return V(std::string(v.begin(), v.end()));
        }
        case T::Coefficient:
        case T::Exponent1:
        case T::Exponent2:
        case T::Prime1:
        case T::Prime2:
        case T::PrivateExponent: {
            // Leading zeros go so that equal numbers compare equal whatever width they were sent
            // in: 00 00 8F becomes 8F. A value of zeros alone becomes empty.
            const auto first = std::find_if(v.begin(), v.end(), [](std::uint8_t b) { return b != 0; });
            return V(SecretBytes(std::span<const std::uint8_t>(first, v.end())));
        }
        case T::Modulus:
        case T::PublicExponent: return V(BigEndianUnsignedBigInteger(v));
        default: break;
    }
    // Flags have no cases of their own; the table's coding selects them, so a new flag needs only
    // its row.
    if (attribute_row_of(tag).coding == Coding::BoolText) {
        if (v.size() != 1) return std::unexpected(wrong_size());
        // The flag is the character '0' or '1', not a raw byte: a byte of value 1 is refused, and
        // '2' is reported as 50.
        if (v[0] == '0') return V(false);
        if (v[0] == '1') return V(true);
        return std::unexpected(AttributeValueError(E::InvalidBoolean, {Field::number(v[0])}));
    }
    // Reached by tags without a code, such as Copyable or StartDate, and by the two templates.
    return std::unexpected(AttributeValueError(E::UnsupportedAttribute, {Field::attribute(asked)}));
}

}  // namespace

std::optional<std::uint32_t> attribute_hsm_code(AttributeTag tag) noexcept { return attribute_row_of(tag).code; }

std::optional<std::uint32_t> attribute_read_size(AttributeTag tag) noexcept {
    const auto& row = attribute_row_of(tag);
    // Tests whether a code is present, not whether it is nonzero, so ObjectClass with code 0 still
    // yields its size of 11.
    if (!row.code || row.read_size == 0) return std::nullopt;
    return row.read_size;
}

std::optional<std::uint32_t> curve_nid_of(std::span<const std::uint8_t> der_oid) noexcept {
    for (const auto& c : kCurves) {
        // The input must be the complete DER element with tag and length bytes, and must match in
        // length too. 06 05 2B 81 04 00 22 gives 715; the same bytes without the leading 06 05
        // give nothing.
        if (std::ranges::equal(der_oid, std::span(c.der.data(), c.size))) return c.nid;
    }
    return std::nullopt;
}

std::expected<Attribute, AttributeValueError> read_attribute_value(const Attribute& asked,
                                                                   std::span<const std::uint8_t> value) {
    auto v = read_value(asked, value);
    if (!v) return std::unexpected(std::move(v.error()));
    // make returns nothing when value and tag disagree, and the dereference depends on that not
    // happening. A new case in read_value must therefore produce exactly the type listed for its
    // tag, as Modulus does with a big integer.
    return *Attribute::make(asked.tag(), std::move(*v));
}

}  // namespace velmora::core
