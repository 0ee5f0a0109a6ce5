/*
 * Turns key attributes into the bytes a property read answers, and applies property writes to the
 * templates of a key still being created. Both directions dispatch on the property name: a read
 * goes to a helper that finds its attributes in the two lists, a write to a helper that checks the
 * value before it touches a template. No state is kept and no lock taken, so the caller must hold
 * whatever protects the attributes and templates for the whole call.
 */
#include "ksp/key_property_values.hpp"

#include <fmt/format.h>

#include "core/error_payload.hpp"
#include "encoding/ec_curve.hpp"
#include "ksp/public_key_blob.hpp"
#include "platform/log.hpp"
#include "utils/utf16.hpp"

namespace velmora::ksp {

using core::AttributeTag;
using core::KeyType;
using Bytes = std::vector<std::uint8_t>;
using namespace platform;

namespace {

constexpr std::string_view kPropertyGetTarget = "velmora_ksp::velmora_ksp::provider::get_key_property";
constexpr std::string_view kPropertySetTarget = "velmora_ksp::velmora_ksp::provider::set_key_property";

constexpr DWORD kSecurityInformationBits = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                           DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION |
                                           LABEL_SECURITY_INFORMATION;

GetKeyPropertyError property_get_error(GetKeyPropertyErrorKind kind) { return GetKeyPropertyError(kind); }
GetKeyPropertyError property_get_unsupported(std::string_view name) {
    return GetKeyPropertyError(GetKeyPropertyErrorKind::UnsupportedProperty, core::payload(std::string(name)));
}
SetKeyPropertyError property_set_error(SetKeyPropertyErrorKind kind) { return SetKeyPropertyError(kind); }
SetKeyPropertyError property_set_unsupported(std::string_view name) {
    return SetKeyPropertyError(SetKeyPropertyErrorKind::UnsupportedProperty, core::payload(std::string(name)));
}

// Shifts fix the byte order whatever the host's: 2048 is 0x00000800 and becomes 00 08 00 00.
Bytes property_u32_bytes(std::uint32_t v) {
    return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 24)};
}

// Two bytes for each UTF-16 unit, low byte first, the terminating zero included: "RSA" becomes 52
// 00 53 00 41 00 00 00, eight bytes.
Bytes property_text_bytes(std::string_view text) {
    Bytes out;
    for (char16_t unit : utils::str_to_wide_nul(text)) {
        out.push_back(static_cast<std::uint8_t>(unit));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return out;
}

// The standard text of the first invalid UTF-8 sequence.
std::string utf8_error_text(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = utils::decode_utf8_char(text, pos);
        if (!c) break;
        pos += c->length;
    }
    // The text must hold an invalid sequence: with valid text the loop would end at text.size()
    // and this read would pass the end. name_value calls in only after is_valid_utf8 has said no.
    const auto lead = static_cast<unsigned char>(text[pos]);
    // The length the lead byte promises. For 61 62 E2 82 the loop stops at index 2; E2 promises
    // three bytes, two are left and 82 is a continuation byte, so the answer is "incomplete utf-8
    // byte sequence from index 2".
    const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (want > 1 && pos + want > text.size()) {
        bool continuation = true;
        for (std::size_t i = pos + 1; i < text.size(); ++i) {
            continuation = continuation && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
        }
        if (continuation && lead <= 0xF4) return fmt::format("incomplete utf-8 byte sequence from index {}", pos);
    }
    return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", pos);
}

// Separates two failures: a list without a key type is FunctionFailed, a type other than EC or RSA
// is InvalidParameters.
std::expected<KeyType, GetKeyPropertyError> signing_key_type(std::span<const core::Attribute> list) {
    const auto* type = first_attribute<AttributeTag::KeyType>(list);
    if (type == nullptr) return std::unexpected(property_get_error(GetKeyPropertyErrorKind::FunctionFailed));
    if (*type != KeyType::Ec && *type != KeyType::Rsa) {
        return std::unexpected(property_get_error(GetKeyPropertyErrorKind::InvalidParameters));
    }
    return *type;
}

struct CngCurve {
    std::uint32_t bits;
    std::string_view algorithm;
};

// The curves that have a CNG algorithm name here. What an empty result means is left to the
// caller: key_curve answers InvalidParameters, set_length UnsupportedProperty.
std::optional<CngCurve> cng_curve(encoding::CurveId curve) {
    switch (curve) {
        case encoding::CurveId::Prime256v1: return CngCurve{256, "ECDSA_P256"};
        case encoding::CurveId::Secp384r1: return CngCurve{384, "ECDSA_P384"};
        case encoding::CurveId::Secp521r1: return CngCurve{521, "ECDSA_P521"};
        default: return std::nullopt;
    }
}

std::expected<CngCurve, GetKeyPropertyError> key_curve(std::span<const core::Attribute> q) {
    const auto* params = first_attribute<AttributeTag::EcParams>(q);
    if (params == nullptr) return std::unexpected(property_get_error(GetKeyPropertyErrorKind::FunctionFailed));
    const auto curve = encoding::ec_curve_from_oid_der(*params);
    if (!curve) {
        log(LogLevel::err, kPropertyGetTarget, "Failed to initialize BigNum context");
        return std::unexpected(property_get_error(GetKeyPropertyErrorKind::FunctionFailed));
    }
    const auto cng = cng_curve(*curve);
    if (!cng) return std::unexpected(property_get_error(GetKeyPropertyErrorKind::InvalidParameters));
    return *cng;
}

std::expected<std::uint32_t, GetKeyPropertyError> rsa_bits(std::span<const core::Attribute> q) {
    const auto* bits = first_attribute<AttributeTag::ModulusBits>(q);
    if (bits == nullptr) return std::unexpected(property_get_error(GetKeyPropertyErrorKind::FunctionFailed));
    return *bits;
}

// The Id is raw bytes, so it is checked as UTF-8 before the conversion to UTF-16. An absent Id
// attribute is FunctionFailed even when a recorded name exists; only a present but empty Id falls
// back to it.
std::expected<Bytes, GetKeyPropertyError> name_value(const KeyPropertyAttributes& a, std::string_view property) {
    const auto* id = first_attribute<AttributeTag::Id>(a.p);
    if (id == nullptr) return std::unexpected(property_get_error(GetKeyPropertyErrorKind::FunctionFailed));
    std::string name(id->begin(), id->end());
    if (name.empty() && a.recorded_name) name = *a.recorded_name;
    if (name.empty()) return std::unexpected(property_get_unsupported(property));
    if (!utils::is_valid_utf8(name)) {
        const std::string text = utf8_error_text(name);
        return std::unexpected(
            GetKeyPropertyError(GetKeyPropertyErrorKind::Utf8Conversion, {core::Field::rendered(text, text)}));
    }
    return property_text_bytes(name);
}

// EC keys carry their size in the curve, RSA keys in ModulusBits: a P-521 key answers 521, not a
// rounded 528.
std::expected<Bytes, GetKeyPropertyError> length_value(const KeyPropertyAttributes& a) {
    auto type = signing_key_type(a.q);
    if (!type) return std::unexpected(std::move(type.error()));
    if (*type == KeyType::Ec) {
        auto curve = key_curve(a.q);
        if (!curve) return std::unexpected(std::move(curve.error()));
        return property_u32_bytes(curve->bits);
    }
    auto bits = rsa_bits(a.q);
    if (!bits) return std::unexpected(std::move(bits.error()));
    return property_u32_bytes(*bits);
}

// RSA answers the fixed advertised range whatever the key's own size: a 3072-bit key still gives
// 2048, 4096, 256, 2048. An EC key's size is tied to its curve, so P-384 gives 384, 384, 0, 384.
std::expected<Bytes, GetKeyPropertyError> lengths_value(const KeyPropertyAttributes& a) {
    auto type = signing_key_type(a.q);
    if (!type) return std::unexpected(std::move(type.error()));
    NCRYPT_SUPPORTED_LENGTHS lengths = kRsaLengths;
    if (*type == KeyType::Ec) {
        auto curve = key_curve(a.q);
        if (!curve) return std::unexpected(std::move(curve.error()));
        lengths = {curve->bits, curve->bits, 0, curve->bits};
    }
    Bytes out;
    for (std::uint32_t v : {lengths.dwMinLength, lengths.dwMaxLength, lengths.dwIncrement, lengths.dwDefaultLength}) {
        const Bytes b = property_u32_bytes(v);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

std::expected<Bytes, GetKeyPropertyError> block_length_value(const KeyPropertyAttributes& a) {
    auto type = signing_key_type(a.q);
    if (!type) return std::unexpected(std::move(type.error()));
    // Tested before rsa_bits, which would turn the missing ModulusBits of an EC key into
    // FunctionFailed.
    if (*type == KeyType::Ec) return std::unexpected(property_get_unsupported("Block Length"));
    auto bits = rsa_bits(a.q);
    if (!bits) return std::unexpected(std::move(bits.error()));
    // Rounds up to whole bytes: 2048 bits give 256, 2049 would give 257.
    return property_u32_bytes(*bits / 8 + (*bits % 8 != 0 ? 1 : 0));
}

// Needs both attributes, so a missing one is reported as FunctionFailed and not taken for false. A
// key that may sign and decrypt answers 3, one that may only sign answers 2.
std::expected<Bytes, GetKeyPropertyError> key_usage_value(const KeyPropertyAttributes& a) {
    const auto* sign = first_attribute<AttributeTag::Sign>(a.p);
    const auto* decrypt = first_attribute<AttributeTag::Decrypt>(a.p);
    if (sign == nullptr || decrypt == nullptr) return std::unexpected(property_get_error(GetKeyPropertyErrorKind::FunctionFailed));
    return property_u32_bytes((*sign ? NCRYPT_ALLOW_SIGNING_FLAG : 0) | (*decrypt ? NCRYPT_ALLOW_DECRYPT_FLAG : 0));
}

std::expected<Bytes, GetKeyPropertyError> export_policy_value(const KeyPropertyAttributes& a) {
    const auto* extractable = first_attribute<AttributeTag::Extractable>(a.p);
    if (extractable == nullptr) return std::unexpected(property_get_error(GetKeyPropertyErrorKind::FunctionFailed));
    return property_u32_bytes(*extractable ? NCRYPT_ALLOW_EXPORT_FLAG : 0);
}

// Takes the type from the first list and the curve from the second. RSA answers "RSA" for name and
// group alike. The group is settled before the curve is looked at, so an EC key on a curve without
// a CNG name still has the group "ECDSA" while its name fails.
std::expected<Bytes, GetKeyPropertyError> algorithm_value(const KeyPropertyAttributes& a, bool group) {
    auto type = signing_key_type(a.p);
    if (!type) return std::unexpected(std::move(type.error()));
    if (*type == KeyType::Rsa) return property_text_bytes("RSA");
    if (group) return property_text_bytes("ECDSA");
    auto curve = key_curve(a.q);
    if (!curve) return std::unexpected(std::move(curve.error()));
    return property_text_bytes(curve->algorithm);
}

// Reads the first four bytes, low byte first; callers must have checked that there are four.
std::uint32_t property_read_u32(std::span<const std::uint8_t> value) {
    return static_cast<std::uint32_t>(value[0]) | static_cast<std::uint32_t>(value[1]) << 8 |
           static_cast<std::uint32_t>(value[2]) << 16 | static_cast<std::uint32_t>(value[3]) << 24;
}

// Replaces the value wherever the tag already occurs and adds no entry, so a list without the tag
// stays unchanged. KeyTemplates holds references, so the change reaches the caller's vectors.
template <AttributeTag T>
void set_every(std::vector<core::Attribute>& list, const core::AttributeValueOf<T>& value) {
    for (auto& a : list) {
        if (a.tag() == T) a = core::Attribute::of<T>(value);
    }
}

// The range test comes first because the subtraction is unsigned and would wrap below the minimum.
// 3072 passes, as 1024 is a multiple of 256; 3000 fails, as 952 is not.
bool is_advertised_rsa_length(std::uint32_t v) {
    return v >= kRsaLengths.dwMinLength && v <= kRsaLengths.dwMaxLength &&
           (v - kRsaLengths.dwMinLength) % kRsaLengths.dwIncrement == 0;
}

// Writes only for RSA. For an EC key the call merely confirms the size: 384 succeeds on P-384 and
// changes nothing, 256 is UnsupportedProperty.
std::expected<void, SetKeyPropertyError> set_length(std::span<const std::uint8_t> value, KeyTemplates t) {
    if (value.size() < 4) return std::unexpected(property_set_error(SetKeyPropertyErrorKind::ValueTooShort));
    const std::uint32_t v = property_read_u32(value);
    log(LogLevel::trace, kPropertySetTarget, "Set length: {}", v);
    const auto* type = first_attribute<AttributeTag::KeyType>(t.public_template);
    if (type == nullptr) return std::unexpected(property_set_error(SetKeyPropertyErrorKind::FunctionFailed));
    log(LogLevel::trace, kPropertySetTarget, "Key type: {}", core::name_of(*type));
    if (*type == KeyType::Rsa) {
        if (!is_advertised_rsa_length(v)) return std::unexpected(property_set_unsupported("Length"));
        set_every<AttributeTag::ModulusBits>(t.public_template, v);
        return {};
    }
    if (*type != KeyType::Ec) return std::unexpected(property_set_error(SetKeyPropertyErrorKind::InvalidParameters));
    const auto* params = first_attribute<AttributeTag::EcParams>(t.public_template);
    std::optional<CngCurve> cng;
    if (params != nullptr) {
        if (const auto curve = encoding::ec_curve_from_oid_der(*params)) cng = cng_curve(*curve);
    }
    if (!cng || cng->bits != v) return std::unexpected(property_set_unsupported("Length"));
    return {};
}

// Sets both usages at once: 2 turns signing on and decryption off, 0 turns both off. Bits above
// the lowest two are ignored.
std::expected<void, SetKeyPropertyError> set_key_usage(std::span<const std::uint8_t> value, KeyTemplates t) {
    if (value.size() < 4) return std::unexpected(property_set_error(SetKeyPropertyErrorKind::ValueTooShort));
    const std::uint32_t v = property_read_u32(value);
    log(LogLevel::trace, kPropertySetTarget, "Set key usage flags: 0x{:08X}", v);
    set_every<AttributeTag::Sign>(t.private_template, ((v >> 1) & 1) != 0);
    set_every<AttributeTag::Decrypt>(t.private_template, (v & 1) != 0);
    return {};
}

std::expected<void, SetKeyPropertyError> set_export_policy(std::span<const std::uint8_t> value, KeyTemplates t) {
    if (value.size() > 4) return std::unexpected(property_set_error(SetKeyPropertyErrorKind::ValueTooLong));
    if (value.size() < 4) return std::unexpected(property_set_error(SetKeyPropertyErrorKind::ValueTooShort));
    const std::uint32_t v = property_read_u32(value);
    log(LogLevel::trace, kPropertySetTarget, "Export policy flags: 0x{:08X}", v);
    // CNG's export flags sit in the low four bits. From 16 up a value holds something else, 2 to
    // 15 ask for policies not offered here, and what remains is 0, not extractable, or 1,
    // extractable.
    if (v >= 16) return std::unexpected(SetKeyPropertyError(SetKeyPropertyErrorKind::InvalidFlags, core::payload(std::uint64_t{v})));
    if (v >= 2) return std::unexpected(property_set_unsupported("Export Policy"));
    set_every<AttributeTag::Extractable>(t.private_template, v == NCRYPT_ALLOW_EXPORT_FLAG);
    return {};
}

}  // namespace

std::expected<void, GetKeyPropertyError> check_get_key_property_flags(std::string_view name, DWORD flags) {
    bool valid = false;
    // The test is two-sided: owner plus silent passes, silent alone fails for want of an
    // information bit, and owner plus persist-only fails because that flag is outside the mask.
    if (name == "Security Descr") {
        valid = (flags & kSecurityInformationBits) != 0 && (flags & ~(kSecurityInformationBits | NCRYPT_SILENT_FLAG)) == 0;
    } else {
        valid = (flags & ~(NCRYPT_SILENT_FLAG | NCRYPT_PERSIST_ONLY_FLAG)) == 0;
    }
    if (!valid) {
        return std::unexpected(GetKeyPropertyError(GetKeyPropertyErrorKind::InvalidFlags,
                                                   core::payload(std::uint64_t{flags & ~NCRYPT_SILENT_FLAG})));
    }
    // Comes after the validity test, so persist-only together with an unknown bit is InvalidFlags
    // and not PropertyListNotFound.
    if ((flags & NCRYPT_PERSIST_ONLY_FLAG) != 0) return std::unexpected(property_get_error(GetKeyPropertyErrorKind::PropertyListNotFound));
    return {};
}

// Names match exactly, case included. "Key Type" answers 0 without reading an attribute, and
// "Security Descr" has no branch, so passing the flag check does not make it readable here.
std::expected<Bytes, GetKeyPropertyError> key_property_value(std::string_view name, const KeyPropertyAttributes& a) {
    if (name == "Name" || name == "Unique Name") return name_value(a, name);
    if (name == "Length") return length_value(a);
    if (name == "Lengths") return lengths_value(a);
    if (name == "Block Length") return block_length_value(a);
    if (name == "Key Type") return property_u32_bytes(0);
    if (name == "Key Usage") return key_usage_value(a);
    if (name == "Export Policy") return export_policy_value(a);
    if (name == "Algorithm Name") return algorithm_value(a, false);
    if (name == "Algorithm Group") return algorithm_value(a, true);
    return std::unexpected(property_get_unsupported(name));
}

// Serves fewer names than the read side: "Name" and "Algorithm Name", for instance, can be read
// but not set.
std::expected<void, SetKeyPropertyError> set_key_property_on_templates(std::string_view name,
                                                                     std::span<const std::uint8_t> value,
                                                                     KeyTemplates templates) {
    if (name == "Length") return set_length(value, templates);
    if (name == "Key Usage") return set_key_usage(value, templates);
    if (name == "Export Policy") return set_export_policy(value, templates);
    return std::unexpected(property_set_unsupported(name));
}

}  // namespace velmora::ksp
