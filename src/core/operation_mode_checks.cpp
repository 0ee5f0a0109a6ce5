/*
 * Decides whether an attribute may be used in a key operation, and which attributes that operation
 * requires or gets by default. column_of turns an OperationMode into a TemplateCheck and a key
 * type; check then looks up the rule for the attribute's tag under that check and tests the value.
 * Attributes are checked one at a time against a store of those already accepted, which the
 * duplicate, pairing, required and default steps read. Nothing here writes to that store, so the
 * caller has to add each accepted attribute before checking the next. Refusals are returned as
 * values through std::expected.
 */
#include "core/operation_mode_checks.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/error_payload.hpp"
#include "platform/log.hpp"

namespace velmora::core {

namespace {

namespace operation_mode_error {
using Kind = OperationModeErrorKind;
// The n format prints an attribute by name alone, so its value stays out of these messages.
// InvalidAttributeValue has a second placeholder for the reason; the others take the attribute
// only.
constexpr Row kRows[] = {
    VELMORA_ROW(AttributeReadOnly, "Attribute {:n} is read only and can not be set for this operation.", No, No),
    VELMORA_ROW(InvalidAttributeValue, "Invalid Attribute Value {:n} for this operation. {}", No, No),
    VELMORA_ROW(DuplicateAttribute, "Duplicate Attribute {:n} is found.", No, No),
    VELMORA_ROW(UnsupportedAttribute, "Attribute {:n} is unsupported.", No, No),
};
static_assert(rows_complete<Kind::UnsupportedAttribute>(kRows));
}  // namespace operation_mode_error

namespace operation_mode_check {

// What each check requires of the class and key type, and how it says so.
struct Purpose {
    ObjectClass object_class;
    std::string_view class_reason;  // "{}": the attribute's class
    std::string_view type_reason;   // "{}": the attribute's key type, then the check's
};

// Key generation words its key type refusal after the key being generated, so the text depends on
// key_type. Types other than 3DES and generic secret get the AES wording, and the placeholder
// takes the attribute's own type.
std::string_view generated_type_reason(KeyType key_type) {
    switch (key_type) {
        case KeyType::Des3: return "Key Type ({}) is not supported for 3DES key generation.";
        case KeyType::GenericSecret: return "Key Type ({}) is not supported for Generic Secret key generation.";
        default: break;
    }
    return "Key Type ({}) is not supported for AES key generation.";
}

// Gives the expected class and the refusal texts for a check. The texts serve as runtime format
// strings, so the compiler does not check their placeholders. check passes one name to
// class_reason and two to type_reason; fmt ignores an argument that no placeholder uses, which is
// why a type_reason with a single placeholder works too. key_type matters only for
// GenerateSymmetric.
Purpose purpose_of(TemplateCheck check, KeyType key_type) {
    switch (check) {
        case TemplateCheck::DeriveSymmetric:
            return {ObjectClass::SecretKey, "Object Class ({}) is inconsistent with deriving symmetric key.",
                    "Key Type ({}) is inconsistent with deriving {} key."};
        case TemplateCheck::ImportSymmetric:
            return {ObjectClass::SecretKey, "Object Class ({}) is inconsistent with importing symmetric key.",
                    "Key Type ({}) is inconsistent with importing {} key."};
        case TemplateCheck::GenerateEcPublic:
            return {ObjectClass::PublicKey, "Object Class ({}) is inconsistent with generating EC public key",
                    "Key Type ({}) is inconsistent with generating EC public key"};
        case TemplateCheck::GenerateEcPrivate:
            return {ObjectClass::PrivateKey, "Object Class ({}) is inconsistent with generating EC private key",
                    "Key Type ({}) is inconsistent with generating EC private key"};
        case TemplateCheck::ImportEcPublic:
            return {ObjectClass::PublicKey, "Object Class ({}) is inconsistent with importing EC public key",
                    "Key Type ({}) is inconsistent with importing EC public key"};
        case TemplateCheck::ImportRsaPublic:
            return {ObjectClass::PublicKey, "Object Class ({}) is inconsistent with importing RSA public key",
                    "Key Type ({}) is inconsistent with importing RSA public key"};
        case TemplateCheck::ImportRsaPrivate:
            return {ObjectClass::PrivateKey, "Object Class ({}) is inconsistent with importing RSA private key",
                    "Key Type ({}) is inconsistent with importing RSA private key"};
        case TemplateCheck::GenerateRsaPublic:
            return {ObjectClass::PublicKey, "Object Class ({}) is inconsistent with generating RSA public key",
                    "Key Type ({}) is inconsistent with generating RSA public key"};
        case TemplateCheck::GenerateRsaPrivate:
            return {ObjectClass::PrivateKey, "Object Class ({}) is inconsistent with generating RSA private key.",
                    "Key Type ({}) is inconsistent with generating RSA private key."};
        case TemplateCheck::GenerateMlDsaPublic:
            return {ObjectClass::PublicKey, "Object Class ({}) is inconsistent with generating ML-DSA public key",
                    "Key Type ({}) is inconsistent with generating ML-DSA public key"};
        case TemplateCheck::GenerateMlDsaPrivate:
            return {ObjectClass::PrivateKey, "Object Class ({}) is inconsistent with generating ML-DSA private key.",
                    "Key Type ({}) is inconsistent with generating ML-DSA private key."};
        case TemplateCheck::GenerateSymmetric:
            return {ObjectClass::SecretKey, "Object Class ({}) is inconsistent with generating symmetric key.",
                    generated_type_reason(key_type)};
        case TemplateCheck::ImportEcPrivate:
            return {ObjectClass::PrivateKey, "Object Class ({}) is inconsistent with importing EC private key",
                    "Key Type ({}) is inconsistent with importing EC private key"};
        case TemplateCheck::UnwrapSymmetric:
            return {ObjectClass::SecretKey, "Object Class ({}) is inconsistent with unwrapping symmetric key.",
                    "Key Type ({}) is inconsistent with unwrapping {} key."};
        case TemplateCheck::UnwrapEcPrivate:
            return {ObjectClass::PrivateKey, "Object Class ({}) is inconsistent with unwrapping EC private key",
                    "Key Type ({}) is inconsistent with unwrapping EC private key"};
        case TemplateCheck::UnwrapRsaPrivate:
        case TemplateCheck::Query:
            break;
    }
    // Queries have no class or key type rule; only the RSA unwrap check reaches here.
    return {ObjectClass::PrivateKey, "{} is invalid for unwrapping RSA private key.",
            "{} is invalid for unwrapping RSA private key."};
}

// The DER object identifier of prime192v1, the one curve refused for imported public keys.
constexpr std::array<std::uint8_t, 10> kPrime192v1 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
// Sizes are in bytes. This constant is also the default Size of a generated 3DES key, so the check
// and the default stay in step.
constexpr std::uint64_t kDes3KeySize = 24;
constexpr std::array<std::uint64_t, 3> kAesKeySizes = {16, 24, 32};
// Both bounds are inclusive: 1 and 800 are accepted, 0 and 801 are refused.
constexpr std::uint64_t kGenericSecretMinSize = 1;
constexpr std::uint64_t kGenericSecretMaxSize = 800;

// Returns the refusal text for an unacceptable size and an empty optional for a good one, so a
// result that holds a value means failure. Key types other than 3DES and generic secret are held
// to the AES sizes.
std::optional<std::string> generated_size_refusal(KeyType key_type, std::uint64_t size) {
    switch (key_type) {
        case KeyType::Des3:
            if (size == kDes3KeySize) return std::nullopt;
            return fmt::format("Invalid key size: {} bytes. 3DES keys must have length: {} bytes", size, kDes3KeySize);
        case KeyType::GenericSecret:
            if (size >= kGenericSecretMinSize && size <= kGenericSecretMaxSize) return std::nullopt;
            return fmt::format(
                "Invalid key size: {} bytes. Valid Generic Secret key sizes are greater than or equal to {} bytes "
                "and less than or equal to {} bytes",
                size, kGenericSecretMinSize, kGenericSecretMaxSize);
        default: break;
    }
    // The size has to equal one of the three entries, not fall between them: 24 passes, and 20 is
    // refused with the list printed as [16, 24, 32].
    if (std::ranges::find(kAesKeySizes, size) != kAesKeySizes.end()) return std::nullopt;
    return fmt::format("Invalid key size: {} bytes. Valid AES key sizes in bytes are {}", size,
                       fmt::format("{}", kAesKeySizes));
}

// Shared exit for an unacceptable value. The reason is empty where the rule has no text of its
// own, as for the booleans and the modulus size.
std::expected<void, OperationModeError> refused(const Attribute& attribute, std::optional<std::string> reason) {
    return std::unexpected(OperationModeError::invalid_value(attribute, std::move(reason)));
}

// Applies the one rule that rule_for gives for this attribute's tag under this check. key_type is
// the type the operation works with, not the one in the attribute. The rules differ when the value
// cannot be had as their type: the class, key type, size and curve rules let the attribute pass,
// while the boolean, modulus and exponent rules refuse it.
std::expected<void, OperationModeError> check(TemplateCheck check, const Attribute& attribute, KeyType key_type) {
    using Kind = OperationModeErrorKind;
    switch (rule_for(attribute.tag(), check)) {
        case Rule::Accepted: return {};
        case Rule::Unsupported: return std::unexpected(OperationModeError::about(Kind::UnsupportedAttribute, attribute));
        case Rule::ReadOnly: return std::unexpected(OperationModeError::about(Kind::AttributeReadOnly, attribute));
        case Rule::True:
        case Rule::False: {
            // Both boolean rules share this branch, and asking rule_for again tells which value is
            // wanted. Under Rule::False an attribute set to true is refused, and so is a value
            // that is not a boolean.
            const bool wanted = rule_for(attribute.tag(), check) == Rule::True;
            const auto* value = std::get_if<bool>(&attribute.value());
            if (value != nullptr && *value == wanted) return {};
            return refused(attribute, std::nullopt);
        }
        case Rule::ObjectClass: {
            const auto* value = attribute.get<AttributeTag::ObjectClass>();
            const auto purpose = purpose_of(check, key_type);
            if (value == nullptr || *value == purpose.object_class) return {};
            return refused(attribute, fmt::format(fmt::runtime(purpose.class_reason), name_of(*value)));
        }
        case Rule::KeyType: {
            const auto* value = attribute.get<AttributeTag::KeyType>();
            if (value == nullptr || *value == key_type) return {};
            const auto reason = purpose_of(check, key_type).type_reason;
            // The attribute's type goes first and the operation's second, matching the placeholder
            // order of the symmetric texts.
            return refused(attribute, fmt::format(fmt::runtime(reason), name_of(*value), name_of(key_type)));
        }
        case Rule::Size: {
            const auto* value = attribute.get<AttributeTag::Size>();
            // Only 3DES has a fixed size under this rule; other key types pass with whatever size
            // they carry.
            if (value == nullptr || key_type != KeyType::Des3 || *value == kDes3KeySize) return {};
            return refused(attribute,
                           fmt::format("Expected key size for DES3 key to be {}, found {}", kDes3KeySize, *value));
        }
        case Rule::Curve: {
            const auto* value = attribute.get<AttributeTag::EcParams>();
            if (value == nullptr || !std::ranges::equal(*value, kPrime192v1)) return {};
            return refused(attribute, "Prime192v1 curve is not supported.");
        }
        case Rule::Modulus: {
            const auto* value = attribute.get<AttributeTag::ModulusBits>();
            // Accepts 2048 to 4096 in steps of 256. 2304 passes; 2100 is in range but leaves 52
            // when divided by 256, so it is refused.
            if (value != nullptr && *value >= 2048 && *value <= 4096 && *value % 256 == 0) return {};
            return refused(attribute, std::nullopt);
        }
        case Rule::GeneratedSize: {
            const auto* value = attribute.get<AttributeTag::Size>();
            if (value == nullptr) return {};
            auto refusal = generated_size_refusal(key_type, *value);
            if (!refusal) return {};
            return refused(attribute, std::move(refusal));
        }
        case Rule::PublicExponent: {
            const auto* value = attribute.get<AttributeTag::PublicExponent>();
            // Asks for a non-empty exponent and does not look at its numeric value.
            if (value != nullptr && value->size() > 0) return {};
            return refused(attribute, std::nullopt);
        }
    }
    return {};
}

}  // namespace operation_mode_check

}  // namespace

std::span<const Row> OperationModeError::table() noexcept { return operation_mode_error::kRows; }

// The symmetric checks take the key type from the caller because one check serves AES, 3DES and
// generic secret keys. Like the other template checks below, it sees no store and so cannot notice
// a duplicate.
std::expected<void, OperationModeError> check_derive_symmetric_template(const Attribute& attribute, KeyType key_type) {
    return operation_mode_check::check(TemplateCheck::DeriveSymmetric, attribute, key_type);
}
std::expected<void, OperationModeError> check_import_symmetric_template(const Attribute& attribute, KeyType key_type) {
    return operation_mode_check::check(TemplateCheck::ImportSymmetric, attribute, key_type);
}
// The asymmetric entry points fix the key type themselves, so under the KeyType rule an attribute
// naming another type is refused.
std::expected<void, OperationModeError> check_generate_ec_public_template(const Attribute& attribute) {
    return operation_mode_check::check(TemplateCheck::GenerateEcPublic, attribute, KeyType::Ec);
}
std::expected<void, OperationModeError> check_generate_ec_private_template(const Attribute& attribute) {
    return operation_mode_check::check(TemplateCheck::GenerateEcPrivate, attribute, KeyType::Ec);
}
std::expected<void, OperationModeError> check_import_ec_public_template(const Attribute& attribute) {
    return operation_mode_check::check(TemplateCheck::ImportEcPublic, attribute, KeyType::Ec);
}
std::expected<void, OperationModeError> check_import_rsa_public_template(const Attribute& attribute) {
    return operation_mode_check::check(TemplateCheck::ImportRsaPublic, attribute, KeyType::Rsa);
}
std::expected<void, OperationModeError> check_import_rsa_private_template(const Attribute& attribute) {
    return operation_mode_check::check(TemplateCheck::ImportRsaPrivate, attribute, KeyType::Rsa);
}

namespace {
namespace operation_mode_dispatch {

// What check needs to know about a mode: which set of rules to read, and the key type to compare
// with. Several modes share a check and differ only in the key type.
struct Column {
    TemplateCheck check;
    KeyType key_type;
};

// Maps a mode to its rules. DeriveAesKey and DeriveDes3Key both use DeriveSymmetric, and it is
// Des3 that makes the Size rule insist on 24 bytes. The switch has no default, so a compiler that
// warns about unhandled enumerators can point out a new mode; without a case of its own, a mode
// would get the query column.
Column column_of(OperationMode mode) {
    using M = OperationMode;
    using C = TemplateCheck;
    switch (mode) {
        case M::DeriveAesKey: return {C::DeriveSymmetric, KeyType::Aes};
        case M::DeriveDes3Key: return {C::DeriveSymmetric, KeyType::Des3};
        case M::DeriveGenericSecretKey: return {C::DeriveSymmetric, KeyType::GenericSecret};
        case M::GenerateEcPrivateKey: return {C::GenerateEcPrivate, KeyType::Ec};
        case M::GenerateEcPublicKey: return {C::GenerateEcPublic, KeyType::Ec};
        case M::GenerateRsaPrivateKey: return {C::GenerateRsaPrivate, KeyType::Rsa};
        case M::GenerateRsaPublicKey: return {C::GenerateRsaPublic, KeyType::Rsa};
        case M::GenerateMlDsaPrivateKey: return {C::GenerateMlDsaPrivate, KeyType::MlDsa};
        case M::GenerateMlDsaPublicKey: return {C::GenerateMlDsaPublic, KeyType::MlDsa};
        case M::GenerateTripleDesKey: return {C::GenerateSymmetric, KeyType::Des3};
        case M::GenerateAesKey: return {C::GenerateSymmetric, KeyType::Aes};
        case M::GenerateGenericSecretKey: return {C::GenerateSymmetric, KeyType::GenericSecret};
        case M::ImportAesKey: return {C::ImportSymmetric, KeyType::Aes};
        case M::ImportEcPrivateKey: return {C::ImportEcPrivate, KeyType::Ec};
        case M::ImportEcPublicKey: return {C::ImportEcPublic, KeyType::Ec};
        case M::ImportGenericSecretKey: return {C::ImportSymmetric, KeyType::GenericSecret};
        case M::ImportRsaPrivateKey: return {C::ImportRsaPrivate, KeyType::Rsa};
        case M::ImportRsaPublicKey: return {C::ImportRsaPublic, KeyType::Rsa};
        case M::ImportTripleDesKey: return {C::ImportSymmetric, KeyType::Des3};
        case M::QueryObject: break;
        case M::UnwrapAesKey: return {C::UnwrapSymmetric, KeyType::Aes};
        case M::UnwrapEcPrivateKey: return {C::UnwrapEcPrivate, KeyType::Ec};
        case M::UnwrapGenericSecretKey: return {C::UnwrapSymmetric, KeyType::GenericSecret};
        case M::UnwrapRsaPrivateKey: return {C::UnwrapRsaPrivate, KeyType::Rsa};
        case M::UnwrapTripleDesKey: return {C::UnwrapSymmetric, KeyType::Des3};
    }
    // A query has no key type of its own; its column never looks at it.
    return {C::Query, KeyType::Aes};
}

// Compares tags alone, so a repeated attribute is refused even when its value is the same. The
// trace line is written only when the tag is new.
std::expected<void, OperationModeError> duplicate_check(const Attribute& attribute, const AttributeStore& store,
                                                        std::string_view target) {
    if (store.contains(attribute.tag())) {
        return std::unexpected(OperationModeError::about(OperationModeErrorKind::DuplicateAttribute, attribute));
    }
    platform::log(platform::LogLevel::trace, target, "Checked duplicate for attribute {}", name_of(attribute.tag()));
    return {};
}

bool is_secret_type(KeyType type) {
    return type == KeyType::Aes || type == KeyType::Des3 || type == KeyType::GenericSecret;
}

// Whether a nested template's class and key type belong together.
bool consistent(ObjectClass object_class, KeyType key_type) {
    // A secret type goes with SecretKey alone, and any other type goes with either half of a key
    // pair: Aes with PrivateKey is inconsistent, Rsa with PrivateKey is consistent.
    if (is_secret_type(key_type)) return object_class == ObjectClass::SecretKey;
    return object_class == ObjectClass::PublicKey || object_class == ObjectClass::PrivateKey;
}

// The bit length of a modulus, counted from its highest set bit.
std::uint64_t modulus_bits(const BigEndianUnsignedBigInteger& modulus) {
    // Leading zero bytes are skipped, then the first significant byte adds its own width to eight
    // bits for each byte after it. For the bytes 00 01 00, first ends at 1, giving (3 - 1 - 1) * 8
    // + 1 = 9 bits.
    const auto bytes = modulus.bytes();
    std::size_t first = 0;
    while (first < bytes.size() && bytes[first] == 0) ++first;
    // An empty or all-zero number has no set bit; returning here also keeps bytes[first] from
    // reading past the end.
    if (first == bytes.size()) return 0;
    return (bytes.size() - first - 1) * 8 + static_cast<std::uint64_t>(std::bit_width(bytes[first]));
}

}  // namespace operation_mode_dispatch
}  // namespace

// Applies the mode's rules without a duplicate test; check_attribute_for_operation_mode adds that
// test.
std::expected<void, OperationModeError> check_attribute_for_mode(OperationMode mode, const Attribute& attribute) {
    const auto column = operation_mode_dispatch::column_of(mode);
    return operation_mode_check::check(column.check, attribute, column.key_type);
}

std::expected<void, OperationModeError> check_attribute_for_operation_mode(OperationMode mode,
                                                                           const Attribute& attribute,
                                                                           const AttributeStore& store) {
    using namespace operation_mode_dispatch;
    // The duplicate test runs first, so a repeated attribute is reported as DuplicateAttribute
    // even if the mode would also refuse it for another reason.
    if (auto unique = duplicate_check(attribute, store, kValidateAttributeLogTarget); !unique) return unique;
    const auto column = column_of(mode);
    return operation_mode_check::check(column.check, attribute, column.key_type);
}

// Says which nested templates a mode may carry. The AES and 3DES modes listed first and the query
// take any kind, RSA private keys only an UnwrapTemplate, and RSA public keys only a WrapTemplate.
// Modes that are not listed, such as the EC ones, take none, and a new mode gets none until it is
// added here.
bool sub_template_allowed(OperationMode mode, SubTemplateKind kind) noexcept {
    using M = OperationMode;
    switch (mode) {
        case M::DeriveAesKey:
        case M::DeriveDes3Key:
        case M::GenerateTripleDesKey:
        case M::GenerateAesKey:
        case M::ImportAesKey:
        case M::ImportTripleDesKey:
        case M::QueryObject:
        case M::UnwrapAesKey:
        case M::UnwrapTripleDesKey: return true;
        case M::GenerateRsaPrivateKey:
        case M::ImportRsaPrivateKey:
        case M::UnwrapRsaPrivateKey: return kind == SubTemplateKind::UnwrapTemplate;
        case M::GenerateRsaPublicKey:
        case M::ImportRsaPublicKey: return kind == SubTemplateKind::WrapTemplate;
        default: return false;
    }
}

// Checks one attribute of a nested template. It works from its own list of tags instead of the
// rule lookup that check uses. Here added is the store of the nested template, read both for
// duplicates and for pairing the class with the key type.
std::expected<void, OperationModeError> check_sub_template_attribute(OperationMode mode, SubTemplateKind kind,
                                                                     const Attribute& attribute,
                                                                     const AttributeStore& added) {
    using namespace operation_mode_dispatch;
    using T = AttributeTag;
    using Kind = OperationModeErrorKind;
    if (auto unique = duplicate_check(attribute, added, kValidateSubTemplateLogTarget); !unique) return unique;
    const auto unsupported = [&] {
        return std::unexpected(OperationModeError::about(Kind::UnsupportedAttribute, attribute));
    };
    // If the mode cannot carry this kind of template, an attribute inside it is reported as
    // unsupported whatever its tag.
    if (!sub_template_allowed(mode, kind)) return unsupported();
    switch (attribute.tag()) {
        // The tags in this group are accepted without looking at their values.
        case T::MldsaAlgorithm:
        case T::ModulusBits:
        case T::Size:
        case T::Decrypt:
        case T::Derive:
        case T::Destroyable:
        case T::Encrypt:
        case T::Modifiable:
        case T::Private:
        case T::Sensitive:
        case T::Sign:
        case T::Token:
        case T::Unwrap:
        case T::Verify:
        case T::Wrap:
        case T::WrapWithTrusted:
        case T::ManageKeyQuorumValue:
        case T::UseKeyQuorumValue: return {};
        // Extractable is accepted in an UnwrapTemplate only, even where the mode allows another
        // kind of template.
        case T::Extractable:
            if (kind == SubTemplateKind::UnwrapTemplate) return {};
            return unsupported();
        case T::ObjectClass: {
            const auto object_class = *attribute.get<T::ObjectClass>();
            // A PublicKey class is refused before the pairing test because consistent would accept
            // it next to an Rsa or Ec key type.
            if (object_class == ObjectClass::PublicKey) return operation_mode_check::refused(attribute, std::nullopt);
            // The class and the key type may arrive in either order. The first is accepted without
            // a partner, and the second is checked against it: with KeyType Rsa already added, a
            // SecretKey class is refused while PrivateKey passes.
            const auto it = added.find(T::KeyType);
            const auto* key_type = it == added.end() ? nullptr : it->second.get<T::KeyType>();
            if (key_type == nullptr || consistent(object_class, *key_type)) return {};
            return operation_mode_check::refused(attribute, std::nullopt);
        }
        case T::KeyType: {
            const auto key_type = *attribute.get<T::KeyType>();
            const auto it = added.find(T::ObjectClass);
            const auto* object_class = it == added.end() ? nullptr : it->second.get<T::ObjectClass>();
            if (object_class == nullptr || consistent(*object_class, key_type)) return {};
            return operation_mode_check::refused(attribute, std::nullopt);
        }
        default: return unsupported();
    }
}

// Returns the first attribute missing from the store, in the order of the mode's list, so one call
// names one gap. ImportRsaPrivateKey with only PublicExponent present returns Modulus; once that
// is added, the next call returns PrivateExponent.
std::optional<AttributeTag> required_attributes_for_key_type(OperationMode mode, const AttributeStore& store) {
    using M = OperationMode;
    using T = AttributeTag;
    std::span<const T> required;
    static constexpr T kSize[] = {T::Size};
    static constexpr T kEcParams[] = {T::EcParams};
    static constexpr T kRsaPublic[] = {T::ModulusBits, T::PublicExponent};
    static constexpr T kMldsa[] = {T::MldsaAlgorithm};
    static constexpr T kValue[] = {T::Value};
    static constexpr T kEcPrivateImport[] = {T::EcParams, T::Value};
    static constexpr T kEcPublicImport[] = {T::EcParams, T::EcPoint};
    static constexpr T kRsaPrivateImport[] = {T::PublicExponent, T::Modulus, T::PrivateExponent};
    static constexpr T kRsaPublicImport[] = {T::Modulus, T::PublicExponent};
    switch (mode) {
        case M::DeriveAesKey:
        case M::DeriveGenericSecretKey:
        case M::GenerateAesKey:
        case M::GenerateGenericSecretKey: required = kSize; break;
        case M::GenerateEcPublicKey: required = kEcParams; break;
        case M::GenerateRsaPublicKey: required = kRsaPublic; break;
        case M::GenerateMlDsaPrivateKey:
        case M::GenerateMlDsaPublicKey: required = kMldsa; break;
        case M::ImportAesKey:
        case M::ImportGenericSecretKey:
        case M::ImportTripleDesKey: required = kValue; break;
        case M::ImportEcPrivateKey: required = kEcPrivateImport; break;
        case M::ImportEcPublicKey: required = kEcPublicImport; break;
        case M::ImportRsaPrivateKey: required = kRsaPrivateImport; break;
        case M::ImportRsaPublicKey: required = kRsaPublicImport; break;
        // Other modes, such as the unwraps and GenerateTripleDesKey, leave required empty, so the
        // loop finds nothing missing.
        default: break;
    }
    for (const auto tag : required) {
        if (!store.contains(tag)) return tag;
    }
    return std::nullopt;
}

// Builds the attributes a mode supplies by itself. Apart from reading Modulus for
// ImportRsaPublicKey it does not consult the store, so the result can include tags the store
// already holds, and the caller has to settle which value counts.
std::expected<std::vector<Attribute>, DefaultsError> default_attributes_for_operation_mode(OperationMode mode,
                                                                                          const AttributeStore& store) {
    using M = OperationMode;
    using T = AttributeTag;
    // Used for generated, imported and unwrapped secret keys. Only GenerateTripleDesKey asks for
    // the Size default; the other modes leave the size out.
    const auto secret = [](KeyType key_type, bool triple_des_size) {
        std::vector<Attribute> out{Attribute::of<T::Derive>(false),
                                   Attribute::of<T::ObjectClass>(ObjectClass::SecretKey),
                                   Attribute::of<T::KeyType>(key_type)};
        if (triple_des_size) out.push_back(Attribute::of<T::Size>(operation_mode_check::kDes3KeySize));
        out.push_back(Attribute::of<T::Token>(false));
        return out;
    };
    // Derived keys and the asymmetric imports name the key first.
    const auto typed_first = [](KeyType key_type, ObjectClass object_class) {
        return std::vector<Attribute>{Attribute::of<T::KeyType>(key_type), Attribute::of<T::ObjectClass>(object_class),
                                      Attribute::of<T::Token>(false), Attribute::of<T::Derive>(false)};
    };
    switch (mode) {
        case M::DeriveAesKey: return typed_first(KeyType::Aes, ObjectClass::SecretKey);
        case M::DeriveDes3Key: return typed_first(KeyType::Des3, ObjectClass::SecretKey);
        case M::DeriveGenericSecretKey: return typed_first(KeyType::GenericSecret, ObjectClass::SecretKey);
        case M::GenerateTripleDesKey: return secret(KeyType::Des3, true);
        case M::GenerateAesKey:
        case M::ImportAesKey:
        case M::UnwrapAesKey: return secret(KeyType::Aes, false);
        case M::GenerateGenericSecretKey:
        case M::ImportGenericSecretKey:
        case M::UnwrapGenericSecretKey: return secret(KeyType::GenericSecret, false);
        case M::ImportTripleDesKey:
        case M::UnwrapTripleDesKey: return secret(KeyType::Des3, false);
        case M::ImportEcPrivateKey:
        case M::UnwrapEcPrivateKey: return typed_first(KeyType::Ec, ObjectClass::PrivateKey);
        case M::ImportEcPublicKey: return typed_first(KeyType::Ec, ObjectClass::PublicKey);
        case M::ImportRsaPrivateKey:
        case M::UnwrapRsaPrivateKey: return typed_first(KeyType::Rsa, ObjectClass::PrivateKey);
        // The one mode whose defaults depend on the store: it leaves the switch so that
        // ModulusBits can be worked out from the modulus below.
        case M::ImportRsaPublicKey: break;
        default: return std::vector<Attribute>{};
    }
    const auto it = store.find(T::Modulus);
    const auto* modulus = it == store.end() ? nullptr : it->second.get<T::Modulus>();
    // Without a modulus there is nothing to count, so the error carries the missing tag.
    // required_attributes_for_key_type reports the same gap if it is called first.
    if (modulus == nullptr) return std::unexpected(DefaultsError(T::Modulus));
    // The bit count of the number itself: a modulus sent with a leading zero byte still
    // has the bits of its value, not eight per byte sent.
    const auto bits = operation_mode_dispatch::modulus_bits(*modulus);
    // ModulusBits holds 32 bits, so a larger count is refused before the cast below could cut it
    // off. Only a modulus of 512 MiB or more gets that far.
    if (bits > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(DefaultsError(OperationModeError::invalid_value(
            it->second, fmt::format("Modulus length {} conversion to bits failed.", modulus->size()))));
    }
    auto out = typed_first(KeyType::Rsa, ObjectClass::PublicKey);
    // A 256-byte modulus whose first byte is 0x80 or higher gives 255 * 8 + 8 = 2048.
    out.push_back(Attribute::of<T::ModulusBits>(static_cast<std::uint32_t>(bits)));
    return out;
}

}  // namespace velmora::core
