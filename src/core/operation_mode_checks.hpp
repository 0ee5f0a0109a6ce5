#pragma once
// Which attributes a key template of a given purpose accepts: per purpose (operation mode)
// a rule for every attribute, from "any value" through "must be true" to "unsupported".
// The checks only report; what a refusal means is the template builder's decision.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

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

// The template purposes that have a rule column here.
enum class TemplateCheck : std::uint8_t {
    DeriveSymmetric,
    ImportSymmetric,
    GenerateEcPublic,
    GenerateEcPrivate,
    ImportEcPublic,
    ImportRsaPublic,
    ImportRsaPrivate,
};
inline constexpr std::size_t kTemplateCheckCount = 7;

// What a template check asks of one attribute.
enum class Rule : std::uint8_t {
    Accepted,
    Unsupported,
    ReadOnly,
    True,
    False,
    ObjectClass,  // the check's object class
    KeyType,      // the check's key type
    Size,         // Triple-DES keys are 24 bytes; other sizes are free
    Curve,        // every curve but prime192v1
    Modulus,      // 2048 to 4096 bits, in steps of 256
};

namespace operation_mode_rules {
using enum Rule;
constexpr Rule A = Accepted, U = Unsupported, R = ReadOnly, T = True, F = False, C = ObjectClass, K = KeyType,
               S = Size, V = Curve, M = Modulus;
// Rows in attribute-tag order; columns in TemplateCheck order: derive symmetric, import
// symmetric, generate EC public, generate EC private, import EC public, import RSA public,
// import RSA private.
inline constexpr std::array<std::array<Rule, kTemplateCheckCount>, kAttributeTagCount> kRules = {{
    {C, C, C, C, C, C, C},  // ObjectClass
    {K, K, K, K, K, K, K},  // KeyType
    {U, U, U, U, U, U, U},  // CertificateType
    {U, U, U, U, U, U, U},  // CertificateCategory
    {U, U, U, U, U, U, U},  // Copyable
    {U, U, U, U, U, U, U},  // StartDate
    {U, U, U, U, U, U, U},  // EndDate
    {U, U, U, U, U, U, U},  // Issuer
    {U, U, U, U, U, U, U},  // PublicKeyInfo
    {U, U, U, U, U, U, U},  // SerialNumber
    {U, U, U, U, U, U, U},  // Subject
    {U, U, U, U, U, U, U},  // MldsaAlgorithm
    {U, U, A, U, V, U, U},  // EcParams
    {U, U, U, U, A, U, U},  // EcPoint
    {A, A, A, A, A, A, A},  // Id
    {R, R, R, R, R, R, R},  // CheckValue
    {U, A, U, U, U, U, U},  // Value
    {A, A, A, A, A, A, A},  // Label
    {U, U, U, U, U, U, A},  // Coefficient
    {U, U, U, U, U, U, A},  // Exponent1
    {U, U, U, U, U, U, A},  // Exponent2
    {U, U, U, U, U, A, A},  // Modulus
    {U, U, U, U, U, U, A},  // Prime1
    {U, U, U, U, U, U, A},  // Prime2
    {U, U, U, U, U, U, A},  // PrivateExponent
    {U, U, U, U, U, A, A},  // PublicExponent
    {U, U, U, U, U, M, U},  // ModulusBits
    {S, U, U, U, U, U, U},  // Size
    {R, R, R, R, R, R, R},  // AlwaysSensitive
    {A, A, F, A, F, F, A},  // Decrypt
    {A, A, F, A, F, F, F},  // Derive
    {A, A, A, A, A, A, A},  // Destroyable
    {A, A, A, F, A, A, F},  // Encrypt
    {T, A, T, A, T, T, A},  // Extractable
    {R, R, R, R, R, R, R},  // Local
    {A, A, A, A, A, A, A},  // Modifiable
    {R, R, R, R, R, R, R},  // NeverExtractable
    {T, T, T, T, T, T, T},  // Private
    {T, T, U, T, F, F, T},  // Sensitive
    {A, A, F, A, F, F, A},  // Sign
    {U, U, U, U, U, U, U},  // SignRecover
    {A, A, A, A, A, A, A},  // Token
    {A, A, A, A, A, A, A},  // Trusted
    {A, A, F, A, F, F, A},  // Unwrap
    {A, A, A, F, A, A, F},  // Verify
    {U, U, U, U, U, U, U},  // VerifyRecover
    {A, A, A, F, A, A, F},  // Wrap
    {A, A, F, A, F, F, A},  // WrapWithTrusted
    {U, U, U, U, U, U, U},  // WrapTemplate
    {U, U, U, U, U, U, U},  // UnwrapTemplate
    {U, U, U, A, U, U, U},  // ManageKeyQuorumValue
    {U, U, U, A, U, U, U},  // UseKeyQuorumValue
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

// The check of the mode's purpose. The modes without a column here (RSA and ML-DSA
// generation, symmetric generation, EC private import, unwrapping, queries) pass every
// attribute for now: their rules arrive with the template builder's own validation.
[[nodiscard]] std::expected<void, OperationModeError> check_attribute_for_mode(OperationMode mode,
                                                                              const Attribute& attribute);

}  // namespace velmora::core
