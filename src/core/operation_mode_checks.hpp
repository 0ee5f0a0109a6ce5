#pragma once
// Which attributes a key template of a given purpose accepts: per purpose (operation mode)
// a rule for every attribute, from "any value" through "must be true" to "unsupported".
// The checks only report; what a refusal means is the template builder's decision.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/attribute.hpp"
#include "core/error_catalog.hpp"
#include "core/value_types.hpp"

namespace velmora::core {

enum class OperationModeErrorKind : std::uint8_t {
    AttributeReadOnly,
    InvalidAttributeValue,
    DuplicateAttribute,
    UnsupportedAttribute,
};

// A refused attribute; the texts name the attribute by name only, never its value.
class OperationModeError final : public CatalogError<OperationModeError, OperationModeErrorKind> {
public:
    using CatalogError::CatalogError;
    [[nodiscard]] static OperationModeError about(Kind kind, Attribute attribute) {
        if (kind == Kind::InvalidAttributeValue) return invalid_value(std::move(attribute), std::nullopt);
        return OperationModeError(kind, {Field::attribute(std::move(attribute))});
    }
    [[nodiscard]] static OperationModeError invalid_value(Attribute attribute, std::optional<std::string> reason) {
        return OperationModeError(Kind::InvalidAttributeValue,
                                  {Field::attribute(std::move(attribute)), Field::optional_text(std::move(reason))});
    }
    [[nodiscard]] const Attribute* attribute() const noexcept {
        return fields().empty() ? nullptr : fields()[0].as_attribute();
    }
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

// The template purposes, one rule column each. A purpose serves one or more operation
// modes: the symmetric ones differ only in the key type they expect.
enum class TemplateCheck : std::uint8_t {
    DeriveSymmetric,
    ImportSymmetric,
    GenerateEcPublic,
    GenerateEcPrivate,
    ImportEcPublic,
    ImportRsaPublic,
    ImportRsaPrivate,
    GenerateRsaPublic,
    GenerateRsaPrivate,
    GenerateMlDsaPublic,
    GenerateMlDsaPrivate,
    GenerateSymmetric,
    ImportEcPrivate,
    UnwrapSymmetric,
    UnwrapEcPrivate,
    UnwrapRsaPrivate,
    Query,
};
inline constexpr std::size_t kTemplateCheckCount = 17;

// What a template check asks of one attribute.
enum class Rule : std::uint8_t {
    Accepted,
    Unsupported,
    ReadOnly,
    True,
    False,
    ObjectClass,     // the check's object class
    KeyType,         // the check's key type
    Size,            // derived Triple-DES keys are 24 bytes; other sizes are free
    Curve,           // every curve but prime192v1
    Modulus,         // 2048 to 4096 bits, in steps of 256
    GeneratedSize,   // the sizes a generated key of the check's key type may have
    PublicExponent,  // any value but an empty one
};

namespace operation_mode_rules {
using enum Rule;
constexpr Rule A = Accepted, U = Unsupported, R = ReadOnly, T = True, F = False, C = ObjectClass, K = KeyType,
               S = Size, V = Curve, M = Modulus, Z = GeneratedSize, E = PublicExponent;
// Rows in attribute-tag order; columns in TemplateCheck order: derive symmetric, import
// symmetric, generate EC public, generate EC private, import EC public, import RSA public,
// import RSA private, generate RSA public, generate RSA private, generate ML-DSA public,
// generate ML-DSA private, generate symmetric, import EC private, unwrap symmetric,
// unwrap EC private, unwrap RSA private, query.
inline constexpr std::array<std::array<Rule, kTemplateCheckCount>, kAttributeTagCount> kRules = {{
    {C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, A},  // ObjectClass
    {K, K, K, K, K, K, K, K, K, K, K, K, K, K, K, K, A},  // KeyType
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, A},  // CertificateType
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, A},  // CertificateCategory
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, A},  // Copyable
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, A},  // StartDate
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, A},  // EndDate
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, A},  // Issuer
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, A},  // PublicKeyInfo
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, A},  // SerialNumber
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, A},  // Subject
    {U, U, U, U, U, U, U, U, U, A, A, U, U, U, U, U, A},  // MldsaAlgorithm
    {U, U, A, U, V, U, U, U, U, U, U, U, A, U, U, U, A},  // EcParams
    {U, U, U, U, A, U, U, U, U, U, U, U, U, U, U, U, A},  // EcPoint
    {A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A},  // Id
    {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, A},  // CheckValue
    {U, A, U, U, U, U, U, U, U, U, U, U, A, U, U, U, A},  // Value
    {A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A},  // Label
    {U, U, U, U, U, U, A, U, U, U, U, U, U, U, U, U, A},  // Coefficient
    {U, U, U, U, U, U, A, U, U, U, U, U, U, U, U, U, A},  // Exponent1
    {U, U, U, U, U, U, A, U, U, U, U, U, U, U, U, U, A},  // Exponent2
    {U, U, U, U, U, A, A, U, U, U, U, U, U, U, U, U, A},  // Modulus
    {U, U, U, U, U, U, A, U, U, U, U, U, U, U, U, U, A},  // Prime1
    {U, U, U, U, U, U, A, U, U, U, U, U, U, U, U, U, A},  // Prime2
    {U, U, U, U, U, U, A, U, U, U, U, U, U, U, U, U, A},  // PrivateExponent
    {U, U, U, U, U, A, A, E, U, U, U, U, U, U, U, U, A},  // PublicExponent
    {U, U, U, U, U, M, U, M, U, U, U, U, U, U, U, U, A},  // ModulusBits
    {S, U, U, U, U, U, U, U, U, U, U, Z, U, U, U, U, A},  // Size
    {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, A},  // AlwaysSensitive
    {A, A, F, A, F, F, A, F, A, F, F, A, A, A, A, A, A},  // Decrypt
    {A, A, F, A, F, F, F, F, F, F, F, A, A, A, A, F, A},  // Derive
    {A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A},  // Destroyable
    {A, A, A, F, A, A, F, A, F, F, F, A, F, A, F, F, A},  // Encrypt
    {T, A, T, A, T, T, A, T, A, T, A, A, A, A, A, A, A},  // Extractable
    {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, A},  // Local
    {A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A},  // Modifiable
    {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, A},  // NeverExtractable
    {T, T, T, T, T, T, T, T, T, T, T, T, T, T, T, T, A},  // Private
    {T, T, U, T, F, F, T, U, T, F, T, T, T, T, T, T, A},  // Sensitive
    {A, A, F, A, F, F, A, F, A, F, A, A, A, A, A, A, A},  // Sign
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, A},  // SignRecover
    {A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A},  // Token
    {A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A},  // Trusted
    {A, A, F, A, F, F, A, F, A, F, F, A, A, A, A, A, A},  // Unwrap
    {A, A, A, F, A, A, F, A, F, A, F, A, F, A, F, F, A},  // Verify
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, A},  // VerifyRecover
    {A, A, A, F, A, A, F, A, F, F, F, A, F, A, F, F, A},  // Wrap
    {A, A, F, A, F, F, A, F, A, F, F, A, A, A, A, A, A},  // WrapWithTrusted
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U},  // WrapTemplate
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U},  // UnwrapTemplate
    {U, U, U, A, U, U, U, U, A, U, A, A, U, A, A, A, U},  // ManageKeyQuorumValue
    {U, U, U, A, U, U, U, U, A, U, A, A, U, A, A, A, U},  // UseKeyQuorumValue
}};
}  // namespace operation_mode_rules

[[nodiscard]] constexpr Rule rule_for(AttributeTag tag, TemplateCheck check) noexcept {
    return operation_mode_rules::kRules[static_cast<std::size_t>(tag)][static_cast<std::size_t>(check)];
}

// `key_type`: the key being derived or imported (Aes, Des3 or GenericSecret).
[[nodiscard]] std::expected<void, OperationModeError> check_derive_symmetric_template(const Attribute& attribute,
                                                                                     KeyType key_type);
[[nodiscard]] std::expected<void, OperationModeError> check_import_symmetric_template(const Attribute& attribute,
                                                                                     KeyType key_type);
[[nodiscard]] std::expected<void, OperationModeError> check_generate_ec_public_template(const Attribute& attribute);
[[nodiscard]] std::expected<void, OperationModeError> check_generate_ec_private_template(const Attribute& attribute);
[[nodiscard]] std::expected<void, OperationModeError> check_import_ec_public_template(const Attribute& attribute);
[[nodiscard]] std::expected<void, OperationModeError> check_import_rsa_public_template(const Attribute& attribute);
[[nodiscard]] std::expected<void, OperationModeError> check_import_rsa_private_template(const Attribute& attribute);

// The mode's column of the rule table, as check_attribute_for_operation_mode reads it,
// without the duplicate check: for templates that keep their own store (key search).
[[nodiscard]] std::expected<void, OperationModeError> check_attribute_for_mode(OperationMode mode,
                                                                              const Attribute& attribute);

inline constexpr std::string_view kValidateAttributeLogTarget =
    "velmora_provider::ark1::session::key_management::provider_key_builder::operation_mode::validate_attribute";
inline constexpr std::string_view kValidateSubTemplateLogTarget =
    "velmora_provider::ark1::session::key_management::provider_key_builder::operation_mode::validate_sub_template";

// A template's attributes, at most one per tag.
using AttributeStore = std::map<AttributeTag, Attribute>;

// Whether `attribute` may join a template of `mode` holding `store`: a tag already held is
// a duplicate; otherwise the mode's column decides. Every mode has its rules here.
[[nodiscard]] std::expected<void, OperationModeError> check_attribute_for_operation_mode(OperationMode mode,
                                                                                        const Attribute& attribute,
                                                                                        const AttributeStore& store);

// Whether a template of `mode` may carry a nested template of `kind`.
[[nodiscard]] bool sub_template_allowed(OperationMode mode, SubTemplateKind kind) noexcept;

// Whether `attribute` may join the nested template `kind` of a template of `mode`, which
// holds `added` so far.
[[nodiscard]] std::expected<void, OperationModeError> check_sub_template_attribute(OperationMode mode,
                                                                                  SubTemplateKind kind,
                                                                                  const Attribute& attribute,
                                                                                  const AttributeStore& added);

// The first attribute `mode` needs that `store` lacks; nothing when complete.
[[nodiscard]] std::optional<AttributeTag> required_attributes_for_key_type(OperationMode mode,
                                                                          const AttributeStore& store);

// The defaults of `mode`, in the order they are to be added. Building them can fail: an
// RSA public key's ModulusBits comes from its Modulus, which may be missing (the tag) or
// too long (the check's refusal).
using DefaultsError = std::variant<AttributeTag, OperationModeError>;
[[nodiscard]] std::expected<std::vector<Attribute>, DefaultsError> default_attributes_for_operation_mode(
    OperationMode mode, const AttributeStore& store);

}  // namespace velmora::core
