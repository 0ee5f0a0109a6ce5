// The attribute rules of the seven template checks, read back through the dispatcher by
// probing each attribute with an acceptable and an unacceptable value, and the refusal
// texts with their reasons.

#include "core/operation_mode_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::core {
namespace operation_mode_checks_test {

using T = AttributeTag;

// One mode per column, in column order; the derivation column derives a Triple-DES key so
// that its size rule shows.
constexpr OperationMode kColumns[] = {
    OperationMode::DeriveDes3Key,     OperationMode::ImportAesKey,      OperationMode::GenerateEcPublicKey,
    OperationMode::GenerateEcPrivateKey, OperationMode::ImportEcPublicKey, OperationMode::ImportRsaPublicKey,
    OperationMode::ImportRsaPrivateKey,
};
constexpr KeyType kKeyTypes[] = {KeyType::Des3, KeyType::Aes, KeyType::Ec, KeyType::Ec,
                                 KeyType::Ec,   KeyType::Rsa, KeyType::Rsa};
constexpr ObjectClass kClasses[] = {ObjectClass::SecretKey,  ObjectClass::SecretKey, ObjectClass::PublicKey,
                                    ObjectClass::PrivateKey, ObjectClass::PublicKey, ObjectClass::PublicKey,
                                    ObjectClass::PrivateKey};

const Attribute::Bytes kPrime192v1 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
const Attribute::Bytes kPrime256v1 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// A value the column must accept where the attribute is accepted at all, and one that a
// value rule refuses (the same value where no rule looks at it).
std::pair<Attribute, Attribute> probes(AttributeTag tag, std::size_t column) {
    switch (tag) {
        case T::ObjectClass:
            return {Attribute::of<T::ObjectClass>(kClasses[column]), Attribute::of<T::ObjectClass>(ObjectClass::Certificate)};
        case T::KeyType:
            return {Attribute::of<T::KeyType>(kKeyTypes[column]), Attribute::of<T::KeyType>(KeyType::MlDsa)};
        case T::Size: return {Attribute::of<T::Size>(24), Attribute::of<T::Size>(16)};
        case T::EcParams: return {Attribute::of<T::EcParams>(kPrime256v1), Attribute::of<T::EcParams>(kPrime192v1)};
        case T::ModulusBits: return {Attribute::of<T::ModulusBits>(2048), Attribute::of<T::ModulusBits>(1024)};
        default: break;
    }
    using namespace attribute_detail;
    Attribute::Value value;
    switch (kValueIndex[static_cast<std::size_t>(tag)]) {
        case kCertType: value = CertificateType::X509; break;
        case kCertCat: value = CertificateCategory::Unspecified; break;
        case kBool: value = true; break;
        case kDate: value = DateTime{}; break;
        case kBytes: value = Bytes{1, 2}; break;
        case kText: value = std::string("label"); break;
        case kBig: value = BigEndianUnsignedBigInteger::from_u32(65537); break;
        case kMldsa: value = MldsaAlgorithm::MlDsa44; break;
        case kU8: value = std::uint8_t{1}; break;
        case kTemplate: value = Attribute::Template{}; break;
        case kSecret: value = SecretBytes(std::vector<std::uint8_t>{1, 2}); break;
        default: ADD_FAILURE() << "no sample for " << name_of(tag);
    }
    auto sample = Attribute::make(tag, value);
    if (!sample) {
        ADD_FAILURE() << "sample does not fit " << name_of(tag);
        return {Attribute::of<T::Token>(true), Attribute::of<T::Token>(true)};
    }
    if (kValueIndex[static_cast<std::size_t>(tag)] == kBool) {
        return {*Attribute::make(tag, true), *Attribute::make(tag, false)};
    }
    return {*sample, *sample};
}

// The column's rule for the tag as its outcomes show it: A accepted, U unsupported,
// R read-only, T only true, F only false, and for the value rules the first letter of the
// rule (C class, K key type, S size, V curve, M modulus).
char observed(AttributeTag tag, std::size_t column) {
    const auto [good, bad] = probes(tag, column);
    const auto first = check_attribute_for_mode(kColumns[column], good);
    if (!first) {
        if (first.error().kind() == OperationModeErrorKind::UnsupportedAttribute) return 'U';
        if (first.error().kind() == OperationModeErrorKind::AttributeReadOnly) return 'R';
        if (std::holds_alternative<bool>(good.value()) && check_attribute_for_mode(kColumns[column], bad)) return 'F';
        return '?';
    }
    if (check_attribute_for_mode(kColumns[column], bad)) return 'A';
    switch (tag) {
        case T::ObjectClass: return 'C';
        case T::KeyType: return 'K';
        case T::Size: return 'S';
        case T::EcParams: return 'V';
        case T::ModulusBits: return 'M';
        default: return 'T';
    }
}

TEST(OperationModeChecksTest, RulesOfEveryAttributeInEveryColumn) {
    // Columns: derive symmetric, import symmetric, generate EC public, generate EC private,
    // import EC public, import RSA public, import RSA private.
    const std::pair<AttributeTag, const char*> rows[] = {
        {T::ObjectClass, "CCCCCCC"},     {T::KeyType, "KKKKKKK"},        {T::CertificateType, "UUUUUUU"},
        {T::CertificateCategory, "UUUUUUU"}, {T::Copyable, "UUUUUUU"},   {T::StartDate, "UUUUUUU"},
        {T::EndDate, "UUUUUUU"},         {T::Issuer, "UUUUUUU"},         {T::PublicKeyInfo, "UUUUUUU"},
        {T::SerialNumber, "UUUUUUU"},    {T::Subject, "UUUUUUU"},        {T::MldsaAlgorithm, "UUUUUUU"},
        {T::EcParams, "UUAUVUU"},        {T::EcPoint, "UUUUAUU"},        {T::Id, "AAAAAAA"},
        {T::CheckValue, "RRRRRRR"},      {T::Value, "UAUUUUU"},          {T::Label, "AAAAAAA"},
        {T::Coefficient, "UUUUUUA"},     {T::Exponent1, "UUUUUUA"},      {T::Exponent2, "UUUUUUA"},
        {T::Modulus, "UUUUUAA"},         {T::Prime1, "UUUUUUA"},         {T::Prime2, "UUUUUUA"},
        {T::PrivateExponent, "UUUUUUA"}, {T::PublicExponent, "UUUUUAA"}, {T::ModulusBits, "UUUUUMU"},
        {T::Size, "SUUUUUU"},            {T::AlwaysSensitive, "RRRRRRR"}, {T::Decrypt, "AAFAFFA"},
        {T::Derive, "AAFAFFF"},          {T::Destroyable, "AAAAAAA"},    {T::Encrypt, "AAAFAAF"},
        {T::Extractable, "TATATTA"},     {T::Local, "RRRRRRR"},          {T::Modifiable, "AAAAAAA"},
        {T::NeverExtractable, "RRRRRRR"}, {T::Private, "TTTTTTT"},       {T::Sensitive, "TTUTFFT"},
        {T::Sign, "AAFAFFA"},            {T::SignRecover, "UUUUUUU"},    {T::Token, "AAAAAAA"},
        {T::Trusted, "AAAAAAA"},         {T::Unwrap, "AAFAFFA"},         {T::Verify, "AAAFAAF"},
        {T::VerifyRecover, "UUUUUUU"},   {T::Wrap, "AAAFAAF"},           {T::WrapWithTrusted, "AAFAFFA"},
        {T::WrapTemplate, "UUUUUUU"},    {T::UnwrapTemplate, "UUUUUUU"}, {T::ManageKeyQuorumValue, "UUUAUUU"},
        {T::UseKeyQuorumValue, "UUUAUUU"},
    };
    ASSERT_EQ(std::size(rows), kAttributeTagCount);
    for (const auto& [tag, expected] : rows) {
        std::string seen;
        for (std::size_t column = 0; column < std::size(kColumns); ++column) seen += observed(tag, column);
        EXPECT_EQ(seen, expected) << name_of(tag);
    }
}

std::string text_of(OperationMode mode, const Attribute& attribute) {
    auto checked = check_attribute_for_mode(mode, attribute);
    return checked ? "ok" : checked.error().display();
}

TEST(OperationModeChecksTest, RefusalTextsAndValueRules) {
    using M = OperationMode;
    const struct {
        M mode;
        Attribute attribute;
        std::string outcome;
    } cases[] = {
        {M::DeriveDes3Key, Attribute::of<T::Size>(16),
         "Invalid Attribute Value Size for this operation. Expected key size for DES3 key to be 24, found 16"},
        {M::DeriveDes3Key, Attribute::of<T::Size>(24), "ok"},
        {M::DeriveAesKey, Attribute::of<T::Size>(16), "ok"},
        {M::DeriveGenericSecretKey, Attribute::of<T::Size>(7), "ok"},
        {M::DeriveAesKey, Attribute::of<T::KeyType>(KeyType::Rsa),
         "Invalid Attribute Value KeyType for this operation. Key Type (Rsa) is inconsistent with deriving Aes key."},
        {M::ImportAesKey, Attribute::of<T::KeyType>(KeyType::Des3),
         "Invalid Attribute Value KeyType for this operation. Key Type (Des3) is inconsistent with importing Aes key."},
        {M::ImportTripleDesKey, Attribute::of<T::KeyType>(KeyType::Des3), "ok"},
        {M::ImportGenericSecretKey, Attribute::of<T::ObjectClass>(ObjectClass::Certificate),
         "Invalid Attribute Value ObjectClass for this operation. Object Class (Certificate) is inconsistent with "
         "importing symmetric key."},
        {M::DeriveDes3Key, Attribute::of<T::ObjectClass>(ObjectClass::PublicKey),
         "Invalid Attribute Value ObjectClass for this operation. Object Class (PublicKey) is inconsistent with "
         "deriving symmetric key."},
        {M::GenerateEcPublicKey, Attribute::of<T::ObjectClass>(ObjectClass::PrivateKey),
         "Invalid Attribute Value ObjectClass for this operation. Object Class (PrivateKey) is inconsistent with "
         "generating EC public key"},
        {M::GenerateEcPrivateKey, Attribute::of<T::KeyType>(KeyType::Rsa),
         "Invalid Attribute Value KeyType for this operation. Key Type (Rsa) is inconsistent with generating EC "
         "private key"},
        {M::ImportEcPublicKey, Attribute::of<T::ObjectClass>(ObjectClass::Certificate),
         "Invalid Attribute Value ObjectClass for this operation. Object Class (Certificate) is inconsistent with "
         "importing EC public key"},
        {M::ImportRsaPublicKey, Attribute::of<T::KeyType>(KeyType::Ec),
         "Invalid Attribute Value KeyType for this operation. Key Type (Ec) is inconsistent with importing RSA public "
         "key"},
        {M::ImportRsaPrivateKey, Attribute::of<T::ObjectClass>(ObjectClass::SecretKey),
         "Invalid Attribute Value ObjectClass for this operation. Object Class (SecretKey) is inconsistent with "
         "importing RSA private key"},
        {M::ImportEcPublicKey, Attribute::of<T::EcParams>(kPrime192v1),
         "Invalid Attribute Value EcParams for this operation. Prime192v1 curve is not supported."},
        {M::ImportEcPublicKey, Attribute::of<T::EcParams>(kPrime256v1), "ok"},
        {M::ImportEcPublicKey, Attribute::of<T::EcParams>({0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01}),
         "ok"},
        {M::ImportRsaPublicKey, Attribute::of<T::ModulusBits>(2048), "ok"},
        {M::ImportRsaPublicKey, Attribute::of<T::ModulusBits>(2304), "ok"},
        {M::ImportRsaPublicKey, Attribute::of<T::ModulusBits>(4096), "ok"},
        {M::ImportRsaPublicKey, Attribute::of<T::ModulusBits>(1024), "Invalid Attribute Value ModulusBits for this operation. "},
        {M::ImportRsaPublicKey, Attribute::of<T::ModulusBits>(2100), "Invalid Attribute Value ModulusBits for this operation. "},
        {M::ImportRsaPublicKey, Attribute::of<T::ModulusBits>(4352), "Invalid Attribute Value ModulusBits for this operation. "},
        {M::ImportAesKey, Attribute::of<T::Private>(false), "Invalid Attribute Value Private for this operation. "},
        {M::ImportRsaPublicKey, Attribute::of<T::Sensitive>(true), "Invalid Attribute Value Sensitive for this operation. "},
        {M::ImportAesKey, Attribute::of<T::Sensitive>(false), "Invalid Attribute Value Sensitive for this operation. "},
        {M::ImportAesKey, Attribute::of<T::CheckValue>({1, 2, 3}),
         "Attribute CheckValue is read only and can not be set for this operation."},
        {M::GenerateEcPublicKey, Attribute::of<T::Sensitive>(true), "Attribute Sensitive is unsupported."},
        {M::ImportAesKey, Attribute::of<T::Token>(false), "ok"},
        {M::ImportAesKey, Attribute::of<T::Token>(true), "ok"},
        // Every mode is checked by its own column of the table.
        {M::GenerateRsaPrivateKey, Attribute::of<T::CheckValue>({1}),
         "Attribute CheckValue is read only and can not be set for this operation."},
        {M::QueryObject, Attribute::of<T::Private>(false), "ok"},
        {M::UnwrapAesKey, Attribute::of<T::SignRecover>(true), "Attribute SignRecover is unsupported."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.mode)) + " " + c.attribute.debug());
        EXPECT_EQ(text_of(c.mode, c.attribute), c.outcome);
    }
    // The refusal keeps the attribute it names; the template builder's duplicate text.
    auto refused = check_attribute_for_mode(M::ImportAesKey, Attribute::of<T::Private>(false));
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(refused.error().attribute(), nullptr);
    EXPECT_EQ(*refused.error().attribute(), Attribute::of<T::Private>(false));
    EXPECT_EQ(OperationModeError::about(OperationModeErrorKind::DuplicateAttribute, Attribute::of<T::Label>("x")).display(),
              "Duplicate Attribute Label is found.");
}

TEST(OperationModeChecksTest, TheSecretValueNeverReachesTheText) {
    const auto value = Attribute::of<T::Value>(SecretBytes(std::vector<std::uint8_t>{0xA5, 0xA5, 0xA5}));
    auto refused = check_attribute_for_mode(OperationMode::DeriveAesKey, value);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "Attribute Value is unsupported.");
    EXPECT_EQ(refused.error().debug().find("165"), std::string::npos);
    EXPECT_EQ(refused.error().debug().find("a5"), std::string::npos);
}

}  // namespace operation_mode_checks_test
}  // namespace velmora::core
