#include "core/operation_mode_checks.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core/error_payload.hpp"

namespace velmora::core {

namespace {

namespace operation_mode_error {
using Kind = OperationModeErrorKind;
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

Purpose purpose_of(TemplateCheck check) {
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
            break;
    }
    return {ObjectClass::PrivateKey, "Object Class ({}) is inconsistent with importing RSA private key",
            "Key Type ({}) is inconsistent with importing RSA private key"};
}

// The DER object identifier of prime192v1, the one curve refused for imported public keys.
constexpr std::array<std::uint8_t, 10> kPrime192v1 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
constexpr std::uint64_t kDes3KeySize = 24;

std::expected<void, OperationModeError> refused(const Attribute& attribute, std::optional<std::string> reason) {
    return std::unexpected(OperationModeError::invalid_value(attribute, std::move(reason)));
}

std::expected<void, OperationModeError> check(TemplateCheck check, const Attribute& attribute, KeyType key_type) {
    using Kind = OperationModeErrorKind;
    switch (rule_for(attribute.tag(), check)) {
        case Rule::Accepted: return {};
        case Rule::Unsupported: return std::unexpected(OperationModeError::about(Kind::UnsupportedAttribute, attribute));
        case Rule::ReadOnly: return std::unexpected(OperationModeError::about(Kind::AttributeReadOnly, attribute));
        case Rule::True:
        case Rule::False: {
            const bool wanted = rule_for(attribute.tag(), check) == Rule::True;
            const auto* value = std::get_if<bool>(&attribute.value());
            if (value != nullptr && *value == wanted) return {};
            return refused(attribute, std::nullopt);
        }
        case Rule::ObjectClass: {
            const auto* value = attribute.get<AttributeTag::ObjectClass>();
            const auto purpose = purpose_of(check);
            if (value == nullptr || *value == purpose.object_class) return {};
            return refused(attribute, fmt::format(fmt::runtime(purpose.class_reason), name_of(*value)));
        }
        case Rule::KeyType: {
            const auto* value = attribute.get<AttributeTag::KeyType>();
            if (value == nullptr || *value == key_type) return {};
            return refused(attribute, fmt::format(fmt::runtime(purpose_of(check).type_reason), name_of(*value),
                                                  name_of(key_type)));
        }
        case Rule::Size: {
            const auto* value = attribute.get<AttributeTag::Size>();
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
            if (value != nullptr && *value >= 2048 && *value <= 4096 && *value % 256 == 0) return {};
            return refused(attribute, std::nullopt);
        }
    }
    return {};
}

}  // namespace operation_mode_check

}  // namespace

std::span<const Row> OperationModeError::table() noexcept { return operation_mode_error::kRows; }

std::expected<void, OperationModeError> check_derive_symmetric_template(const Attribute& attribute, KeyType key_type) {
    return operation_mode_check::check(TemplateCheck::DeriveSymmetric, attribute, key_type);
}
std::expected<void, OperationModeError> check_import_symmetric_template(const Attribute& attribute, KeyType key_type) {
    return operation_mode_check::check(TemplateCheck::ImportSymmetric, attribute, key_type);
}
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

std::expected<void, OperationModeError> check_attribute_for_mode(OperationMode mode, const Attribute& attribute) {
    using M = OperationMode;
    switch (mode) {
        case M::DeriveAesKey: return check_derive_symmetric_template(attribute, KeyType::Aes);
        case M::DeriveDes3Key: return check_derive_symmetric_template(attribute, KeyType::Des3);
        case M::DeriveGenericSecretKey: return check_derive_symmetric_template(attribute, KeyType::GenericSecret);
        case M::ImportAesKey: return check_import_symmetric_template(attribute, KeyType::Aes);
        case M::ImportTripleDesKey: return check_import_symmetric_template(attribute, KeyType::Des3);
        case M::ImportGenericSecretKey: return check_import_symmetric_template(attribute, KeyType::GenericSecret);
        case M::GenerateEcPublicKey: return check_generate_ec_public_template(attribute);
        case M::GenerateEcPrivateKey: return check_generate_ec_private_template(attribute);
        case M::ImportEcPublicKey: return check_import_ec_public_template(attribute);
        case M::ImportRsaPublicKey: return check_import_rsa_public_template(attribute);
        case M::ImportRsaPrivateKey: return check_import_rsa_private_template(attribute);
        default: return {};
    }
}

}  // namespace velmora::core
