// The template rules of every operation mode: the rule columns read back by probing each
// attribute, the refusal texts, nested templates, required attributes and defaults.

#include "core/operation_mode_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::core {
namespace template_rules_test {

using test_support::IsError;

using T = AttributeTag;
using M = OperationMode;

// One mode per column added for the creating templates, in column order.
constexpr OperationMode kColumns[] = {
    M::GenerateRsaPublicKey, M::GenerateRsaPrivateKey, M::GenerateMlDsaPublicKey, M::GenerateMlDsaPrivateKey,
    M::GenerateAesKey,       M::ImportEcPrivateKey,    M::UnwrapAesKey,           M::UnwrapEcPrivateKey,
    M::UnwrapRsaPrivateKey,  M::QueryObject,
};
// Indexed by column like kColumns and kClasses, so the three arrays must keep the same length and
// order. An entry is the key type that its column's mode accepts, for example MlDsa at index 2 for
// GenerateMlDsaPublicKey. The last entry has no value rule behind it: the query column accepts the
// mismatching probe as well.
constexpr KeyType kKeyTypes[] = {KeyType::Rsa, KeyType::Rsa, KeyType::MlDsa, KeyType::MlDsa, KeyType::Aes,
                                 KeyType::Ec,  KeyType::Aes, KeyType::Ec,    KeyType::Rsa,   KeyType::Aes};
constexpr ObjectClass kClasses[] = {ObjectClass::PublicKey,  ObjectClass::PrivateKey, ObjectClass::PublicKey,
                                    ObjectClass::PrivateKey, ObjectClass::SecretKey,  ObjectClass::PrivateKey,
                                    ObjectClass::SecretKey,  ObjectClass::PrivateKey, ObjectClass::PrivateKey,
                                    ObjectClass::SecretKey};

const Attribute::Bytes kPrime192v1 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
// Differs from kPrime192v1 only in the last byte, so a rule that looked at the length or a prefix
// alone could not tell the two curves apart.
const Attribute::Bytes kPrime256v1 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// A value the column must accept where the attribute is accepted at all, and one that a
// value rule refuses (the same value where no rule looks at it).
std::pair<Attribute, Attribute> probes(AttributeTag tag, std::size_t column) {
    // Tags with a non-boolean value rule get their own pair here; the rest go on to a sample
    // picked by value type. The first element must be the one that passes, because observed reads
    // the pair in that order.
    switch (tag) {
        case T::ObjectClass:
            // Certificate matches no entry of kClasses, so one mismatching value serves all the
            // creating columns, while the good value has to follow the column.
            return {Attribute::of<T::ObjectClass>(kClasses[column]), Attribute::of<T::ObjectClass>(ObjectClass::Certificate)};
        case T::KeyType:
            return {Attribute::of<T::KeyType>(kKeyTypes[column]), Attribute::of<T::KeyType>(KeyType::GenericSecret)};
        // 24 is one of the AES sizes 16, 24 and 32, and 20 lies between two of them, so a rule
        // that tested only the range would accept 20 and show up as 'A' in place of 'Z'.
        case T::Size: return {Attribute::of<T::Size>(24), Attribute::of<T::Size>(20)};
        case T::EcParams: return {Attribute::of<T::EcParams>(kPrime256v1), Attribute::of<T::EcParams>(kPrime192v1)};
        case T::ModulusBits: return {Attribute::of<T::ModulusBits>(2048), Attribute::of<T::ModulusBits>(1024)};
        case T::PublicExponent:
            return {Attribute::of<T::PublicExponent>(BigEndianUnsignedBigInteger::from_u32(65537)),
                    Attribute::of<T::PublicExponent>(BigEndianUnsignedBigInteger{})};
        default: break;
    }
    using namespace attribute_detail;
    Attribute::Value value;
    // kValueIndex gives the variant alternative that a tag holds, so one sample per type covers
    // the remaining tags. A tag with a new value type ends in the default branch and fails the
    // test until a sample is added here.
    switch (kValueIndex[static_cast<std::size_t>(tag)]) {
        case kCertType: value = CertificateType::X509; break;
        case kCertCat: value = CertificateCategory::Unspecified; break;
        // Booleans return early because they need two different values: true goes first and false
        // second, and observed depends on this to tell 'T' from 'F'. The dereferences expect make
        // to accept a bool for a tag of this type.
        case kBool: return {*Attribute::make(tag, true), *Attribute::make(tag, false)};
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
    // Both elements are equal, so such a tag can only be seen as accepted, unsupported, read-only
    // or '?', not as having a value rule.
    return {*sample, *sample};
}

bool passes(OperationMode mode, const Attribute& attribute) {
    return check_attribute_for_operation_mode(mode, attribute, {}).has_value();
}

// The column's rule for the tag as its outcomes show it: A accepted, U unsupported,
// R read-only, T only true, F only false, and for the value rules C class, K key type,
// Z generated size, V curve, M modulus, E public exponent.
char observed(AttributeTag tag, std::size_t column) {
    // Runs the good probe first and the other one only when the first answer leaves the rule open.
    // Generate RSA public shows the boolean cases: Verify passes with true and false, giving 'A';
    // Sign is refused with true and passes with false, giving 'F'; Private passes with true and is
    // refused with false, giving 'T'.
    const auto mode = kColumns[column];
    const auto [good, bad] = probes(tag, column);
    const auto first = check_attribute_for_operation_mode(mode, good, {});
    if (!first) {
        // These two error kinds already name the rule, so no second probe is needed. Without the
        // two exits an unsupported or read-only tag would end as '?'.
        if (first.error().kind() == OperationModeErrorKind::UnsupportedAttribute) return 'U';
        if (first.error().kind() == OperationModeErrorKind::AttributeReadOnly) return 'R';
        // The good probe was true and was refused, so a passing false means that the rule demands
        // false. The type test keeps out other tags, whose second probe is no boolean opposite.
        if (std::holds_alternative<bool>(good.value()) && passes(mode, bad)) return 'F';
        return '?';
    }
    if (passes(mode, bad)) return 'A';
    // Reached when good passes and bad does not, so the letter can follow from the tag alone. Size
    // 24 passing and 20 failing under GenerateAesKey gives 'Z'. In the default branch the tag
    // holds a boolean, since for the other types both probes are equal and have already returned
    // 'A'.
    switch (tag) {
        case T::ObjectClass: return 'C';
        case T::KeyType: return 'K';
        case T::Size: return 'Z';
        case T::EcParams: return 'V';
        case T::ModulusBits: return 'M';
        case T::PublicExponent: return 'E';
        default: return 'T';
    }
}

// Each string holds one letter per entry of kColumns, in the same order. PublicExponent's
// "EUUUUUUUUA" means that generate RSA public checks the value, the next eight modes do not
// support the attribute, and a query takes either probe. A changed rule means editing the letter
// at that mode's position; a new column adds a letter to each row.
TEST(TemplateRulesTest, RulesOfEveryAttributeInTheCreatingColumns) {
    // Columns: generate RSA public, generate RSA private, generate ML-DSA public, generate
    // ML-DSA private, generate symmetric, import EC private, unwrap symmetric, unwrap EC
    // private, unwrap RSA private, query.
    const std::pair<AttributeTag, const char*> rows[] = {
        {T::ObjectClass, "CCCCCCCCCA"}, {T::KeyType, "KKKKKKKKKA"}, {T::CertificateType, "UUUUUUUUUA"},
        {T::CertificateCategory, "UUUUUUUUUA"}, {T::Copyable, "UUUUUUUUUA"}, {T::StartDate, "UUUUUUUUUA"},
        {T::EndDate, "UUUUUUUUUA"}, {T::Issuer, "UUUUUUUUUA"}, {T::PublicKeyInfo, "UUUUUUUUUA"},
        {T::SerialNumber, "UUUUUUUUUA"}, {T::Subject, "UUUUUUUUUA"}, {T::MldsaAlgorithm, "UUAAUUUUUA"},
        {T::EcParams, "UUUUUAUUUA"}, {T::EcPoint, "UUUUUUUUUA"}, {T::Id, "AAAAAAAAAA"},
        {T::CheckValue, "RRRRRRRRRA"}, {T::Value, "UUUUUAUUUA"}, {T::Label, "AAAAAAAAAA"},
        {T::Coefficient, "UUUUUUUUUA"}, {T::Exponent1, "UUUUUUUUUA"}, {T::Exponent2, "UUUUUUUUUA"},
        {T::Modulus, "UUUUUUUUUA"}, {T::Prime1, "UUUUUUUUUA"}, {T::Prime2, "UUUUUUUUUA"},
        {T::PrivateExponent, "UUUUUUUUUA"}, {T::PublicExponent, "EUUUUUUUUA"}, {T::ModulusBits, "MUUUUUUUUA"},
        {T::Size, "UUUUZUUUUA"}, {T::AlwaysSensitive, "RRRRRRRRRA"}, {T::Decrypt, "FAFFAAAAAA"},
        {T::Derive, "FFFFAAAAFA"}, {T::Destroyable, "AAAAAAAAAA"}, {T::Encrypt, "AFFFAFAFFA"},
        {T::Extractable, "TATAAAAAAA"}, {T::Local, "RRRRRRRRRA"}, {T::Modifiable, "AAAAAAAAAA"},
        {T::NeverExtractable, "RRRRRRRRRA"}, {T::Private, "TTTTTTTTTA"}, {T::Sensitive, "UTFTTTTTTA"},
        {T::Sign, "FAFAAAAAAA"}, {T::SignRecover, "UUUUUUUUUA"}, {T::Token, "AAAAAAAAAA"},
        {T::Trusted, "AAAAAAAAAA"}, {T::Unwrap, "FAFFAAAAAA"}, {T::Verify, "AFAFAFAFFA"},
        {T::VerifyRecover, "UUUUUUUUUA"}, {T::Wrap, "AFFFAFAFFA"}, {T::WrapWithTrusted, "FAFFAAAAAA"},
        {T::WrapTemplate, "UUUUUUUUUU"}, {T::UnwrapTemplate, "UUUUUUUUUU"}, {T::ManageKeyQuorumValue, "UAUAAUAAAU"},
        {T::UseKeyQuorumValue, "UAUAAUAAAU"},
    };
    // A new attribute tag without a row stops the test here, before the loop could pass without
    // looking at it. The check counts rows, so each tag has to be listed exactly once.
    ASSERT_EQ(std::size(rows), kAttributeTagCount);
    for (const auto& [tag, expected] : rows) {
        std::string seen;
        for (std::size_t column = 0; column < std::size(kColumns); ++column) seen += observed(tag, column);
        EXPECT_EQ(seen, expected) << name_of(tag);
    }
}

// Turns the check's result into one comparable string: "ok" for success, otherwise the error's
// display text. The store holds the attributes already added to the template; leaving it out means
// that nothing can be a duplicate.
std::string text_of(OperationMode mode, const Attribute& attribute, const AttributeStore& store = {}) {
    auto checked = check_attribute_for_operation_mode(mode, attribute, store);
    return checked ? "ok" : checked.error().display();
}

const std::string kInvalid = "Invalid Attribute Value ";
// With no reason the text still ends in the space after the full stop, so invalid("Derive") is
// "Invalid Attribute Value Derive for this operation. " with that trailing space. The cases
// without a reason compare against exactly this, so trimming it would break them.
std::string invalid(std::string_view tag, std::string_view reason = {}) {
    return kInvalid + std::string(tag) + " for this operation. " + std::string(reason);
}

// Pins the exact text, so wording differences between families are part of what is checked: the
// RSA private key messages end in a full stop and the RSA public key ones do not. Each case runs
// against an empty store.
TEST(TemplateRulesTest, RefusalTextsOfTheCreatingModes) {
    const auto aes_size = [](std::uint64_t n) {
        return invalid("Size", "Invalid key size: " + std::to_string(n) +
                                   " bytes. Valid AES key sizes in bytes are [16, 24, 32]");
    };
    // Both limits are inclusive: the cases accept 1 and 800 and refuse 0 and 801.
    const auto generic_size = [](std::uint64_t n) {
        return invalid("Size", "Invalid key size: " + std::to_string(n) +
                                   " bytes. Valid Generic Secret key sizes are greater than or equal to 1 bytes and "
                                   "less than or equal to 800 bytes");
    };
    const auto exponent = [](std::uint32_t n) {
        return Attribute::of<T::PublicExponent>(BigEndianUnsignedBigInteger::from_u32(n));
    };
    // The numeric cases sit on and near the limits. For the modulus, 2048, 2304 and 4096 pass,
    // 2047 and 4352 fall outside, and 2100 is refused although it lies between two accepted
    // values. Some attributes appear under several modes because the kind of refusal differs:
    // Sensitive(true) is an invalid value for ImportEcPublicKey but unsupported for
    // GenerateEcPublicKey.
    const struct {
        M mode;
        Attribute attribute;
        std::string outcome;
    } cases[] = {
        // The class and key type messages of each family, periods as they are.
        {M::GenerateRsaPrivateKey, Attribute::of<T::ObjectClass>(ObjectClass::PublicKey),
         invalid("ObjectClass", "Object Class (PublicKey) is inconsistent with generating RSA private key.")},
        {M::GenerateRsaPrivateKey, Attribute::of<T::KeyType>(KeyType::Ec),
         invalid("KeyType", "Key Type (Ec) is inconsistent with generating RSA private key.")},
        {M::GenerateRsaPublicKey, Attribute::of<T::ObjectClass>(ObjectClass::PrivateKey),
         invalid("ObjectClass", "Object Class (PrivateKey) is inconsistent with generating RSA public key")},
        {M::GenerateRsaPublicKey, Attribute::of<T::KeyType>(KeyType::MlDsa),
         invalid("KeyType", "Key Type (MlDsa) is inconsistent with generating RSA public key")},
        {M::GenerateMlDsaPrivateKey, Attribute::of<T::ObjectClass>(ObjectClass::SecretKey),
         invalid("ObjectClass", "Object Class (SecretKey) is inconsistent with generating ML-DSA private key.")},
        {M::GenerateMlDsaPrivateKey, Attribute::of<T::KeyType>(KeyType::Rsa),
         invalid("KeyType", "Key Type (Rsa) is inconsistent with generating ML-DSA private key.")},
        {M::GenerateMlDsaPublicKey, Attribute::of<T::ObjectClass>(ObjectClass::Certificate),
         invalid("ObjectClass", "Object Class (Certificate) is inconsistent with generating ML-DSA public key")},
        {M::GenerateMlDsaPublicKey, Attribute::of<T::KeyType>(KeyType::Ec),
         invalid("KeyType", "Key Type (Ec) is inconsistent with generating ML-DSA public key")},
        {M::GenerateAesKey, Attribute::of<T::ObjectClass>(ObjectClass::PrivateKey),
         invalid("ObjectClass", "Object Class (PrivateKey) is inconsistent with generating symmetric key.")},
        {M::GenerateAesKey, Attribute::of<T::KeyType>(KeyType::Des3),
         invalid("KeyType", "Key Type (Des3) is not supported for AES key generation.")},
        {M::GenerateTripleDesKey, Attribute::of<T::KeyType>(KeyType::Aes),
         invalid("KeyType", "Key Type (Aes) is not supported for 3DES key generation.")},
        {M::GenerateGenericSecretKey, Attribute::of<T::KeyType>(KeyType::Rsa),
         invalid("KeyType", "Key Type (Rsa) is not supported for Generic Secret key generation.")},
        {M::GenerateGenericSecretKey, Attribute::of<T::KeyType>(KeyType::GenericSecret), "ok"},
        {M::ImportEcPrivateKey, Attribute::of<T::ObjectClass>(ObjectClass::PublicKey),
         invalid("ObjectClass", "Object Class (PublicKey) is inconsistent with importing EC private key")},
        {M::ImportEcPrivateKey, Attribute::of<T::KeyType>(KeyType::Rsa),
         invalid("KeyType", "Key Type (Rsa) is inconsistent with importing EC private key")},
        {M::UnwrapAesKey, Attribute::of<T::ObjectClass>(ObjectClass::PublicKey),
         invalid("ObjectClass", "Object Class (PublicKey) is inconsistent with unwrapping symmetric key.")},
        {M::UnwrapAesKey, Attribute::of<T::KeyType>(KeyType::Rsa),
         invalid("KeyType", "Key Type (Rsa) is inconsistent with unwrapping Aes key.")},
        {M::UnwrapGenericSecretKey, Attribute::of<T::KeyType>(KeyType::Des3),
         invalid("KeyType", "Key Type (Des3) is inconsistent with unwrapping GenericSecret key.")},
        {M::UnwrapEcPrivateKey, Attribute::of<T::ObjectClass>(ObjectClass::SecretKey),
         invalid("ObjectClass", "Object Class (SecretKey) is inconsistent with unwrapping EC private key")},
        {M::UnwrapEcPrivateKey, Attribute::of<T::KeyType>(KeyType::Aes),
         invalid("KeyType", "Key Type (Aes) is inconsistent with unwrapping EC private key")},
        {M::UnwrapRsaPrivateKey, Attribute::of<T::ObjectClass>(ObjectClass::SecretKey),
         invalid("ObjectClass", "SecretKey is invalid for unwrapping RSA private key.")},
        {M::UnwrapRsaPrivateKey, Attribute::of<T::KeyType>(KeyType::Ec),
         invalid("KeyType", "Ec is invalid for unwrapping RSA private key.")},
        {M::UnwrapRsaPrivateKey, Attribute::of<T::KeyType>(KeyType::Rsa), "ok"},
        // Generated key sizes.
        {M::GenerateAesKey, Attribute::of<T::Size>(16), "ok"},
        {M::GenerateAesKey, Attribute::of<T::Size>(24), "ok"},
        {M::GenerateAesKey, Attribute::of<T::Size>(32), "ok"},
        {M::GenerateAesKey, Attribute::of<T::Size>(0), aes_size(0)},
        {M::GenerateAesKey, Attribute::of<T::Size>(8), aes_size(8)},
        {M::GenerateAesKey, Attribute::of<T::Size>(20), aes_size(20)},
        {M::GenerateAesKey, Attribute::of<T::Size>(33), aes_size(33)},
        {M::GenerateAesKey, Attribute::of<T::Size>(64), aes_size(64)},
        {M::GenerateTripleDesKey, Attribute::of<T::Size>(24), "ok"},
        {M::GenerateTripleDesKey, Attribute::of<T::Size>(16),
         invalid("Size", "Invalid key size: 16 bytes. 3DES keys must have length: 24 bytes")},
        {M::GenerateGenericSecretKey, Attribute::of<T::Size>(1), "ok"},
        {M::GenerateGenericSecretKey, Attribute::of<T::Size>(800), "ok"},
        {M::GenerateGenericSecretKey, Attribute::of<T::Size>(0), generic_size(0)},
        {M::GenerateGenericSecretKey, Attribute::of<T::Size>(801), generic_size(801)},
        // RSA generation: the modulus rule and a public exponent.
        {M::GenerateRsaPublicKey, Attribute::of<T::ModulusBits>(2048), "ok"},
        {M::GenerateRsaPublicKey, Attribute::of<T::ModulusBits>(2304), "ok"},
        {M::GenerateRsaPublicKey, Attribute::of<T::ModulusBits>(4096), "ok"},
        {M::GenerateRsaPublicKey, Attribute::of<T::ModulusBits>(2047), invalid("ModulusBits")},
        {M::GenerateRsaPublicKey, Attribute::of<T::ModulusBits>(2100), invalid("ModulusBits")},
        {M::GenerateRsaPublicKey, Attribute::of<T::ModulusBits>(4352), invalid("ModulusBits")},
        {M::GenerateRsaPublicKey, Attribute::of<T::ModulusBits>(1024), invalid("ModulusBits")},
        {M::GenerateRsaPublicKey, exponent(3), "ok"},
        {M::GenerateRsaPublicKey, exponent(0), invalid("PublicExponent")},
        {M::GenerateRsaPublicKey, Attribute::of<T::Modulus>(BigEndianUnsignedBigInteger::from_u32(7)),
         "Attribute Modulus is unsupported."},
        // Derive is refused only when unwrapping RSA keys.
        {M::UnwrapRsaPrivateKey, Attribute::of<T::Derive>(true), invalid("Derive")},
        {M::UnwrapRsaPrivateKey, Attribute::of<T::Derive>(false), "ok"},
        {M::UnwrapEcPrivateKey, Attribute::of<T::Derive>(true), "ok"},
        // Sensitive public keys.
        {M::GenerateMlDsaPublicKey, Attribute::of<T::Sensitive>(true), invalid("Sensitive")},
        {M::ImportEcPublicKey, Attribute::of<T::Sensitive>(true), invalid("Sensitive")},
        {M::ImportRsaPublicKey, Attribute::of<T::Sensitive>(true), invalid("Sensitive")},
        {M::GenerateEcPublicKey, Attribute::of<T::Sensitive>(true), "Attribute Sensitive is unsupported."},
        {M::GenerateRsaPublicKey, Attribute::of<T::Sensitive>(true), "Attribute Sensitive is unsupported."},
        {M::GenerateAesKey, Attribute::of<T::Sensitive>(false), invalid("Sensitive")},
        {M::GenerateAesKey, Attribute::of<T::Local>(true),
         "Attribute Local is read only and can not be set for this operation."},
        // The refused curve is refused only for imported public keys.
        {M::ImportEcPublicKey, Attribute::of<T::EcParams>(kPrime192v1),
         invalid("EcParams", "Prime192v1 curve is not supported.")},
        {M::ImportEcPrivateKey, Attribute::of<T::EcParams>(kPrime192v1), "ok"},
        {M::GenerateEcPublicKey, Attribute::of<T::EcParams>(kPrime192v1), "ok"},
        // Searches.
        {M::QueryObject, Attribute::of<T::Label>("key"), "ok"},
        {M::QueryObject, Attribute::of<T::CheckValue>({1, 2, 3}), "ok"},
        {M::QueryObject, Attribute::of<T::Private>(false), "ok"},
        {M::QueryObject, Attribute::of<T::WrapTemplate>({}), "Attribute WrapTemplate is unsupported."},
        {M::QueryObject, Attribute::of<T::UseKeyQuorumValue>(1), "Attribute UseKeyQuorumValue is unsupported."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.mode)) + " " + c.attribute.debug());
        EXPECT_EQ(text_of(c.mode, c.attribute), c.outcome);
    }
}

// Holds a few rules against the whole mode enumeration, with QueryObject as the exception: a query
// accepts Private(false) and the four read-only attributes, while the two nested templates are
// refused there as well.
TEST(TemplateRulesTest, RulesThatHoldInEveryMode) {
    // Walks the modes by their underlying number, which requires the values to be contiguous from
    // 0 and UnwrapTripleDesKey to be the last. A mode added after it would not be visited unless
    // this bound changes too.
    for (std::uint8_t m = 0; m <= static_cast<std::uint8_t>(M::UnwrapTripleDesKey); ++m) {
        const auto mode = static_cast<OperationMode>(m);
        SCOPED_TRACE(name_of(mode));
        const bool query = mode == M::QueryObject;
        EXPECT_EQ(text_of(mode, Attribute::of<T::Private>(false)), query ? "ok" : invalid("Private"));
        EXPECT_EQ(text_of(mode, Attribute::of<T::WrapTemplate>({})), "Attribute WrapTemplate is unsupported.");
        EXPECT_EQ(text_of(mode, Attribute::of<T::UnwrapTemplate>({})), "Attribute UnwrapTemplate is unsupported.");
        for (const auto tag : {T::CheckValue, T::AlwaysSensitive, T::Local, T::NeverExtractable}) {
            const auto attribute = probes(tag, 0).first;
            EXPECT_EQ(text_of(mode, attribute),
                      query ? "ok"
                            : "Attribute " + std::string(name_of(tag)) +
                                  " is read only and can not be set for this operation.");
        }
        // The duplicate comes first, whatever the mode's rule would say.
        AttributeStore store;
        // The stored value is true and the checked one false, so the duplicate is found by tag and
        // not by value. Without the stored entry the same call gives "ok" for a query and an
        // invalid value elsewhere, as the first check in the loop body shows.
        store.emplace(T::Private, Attribute::of<T::Private>(true));
        EXPECT_EQ(text_of(mode, Attribute::of<T::Private>(false), store), "Duplicate Attribute Private is found.");
    }
}

TEST(TemplateRulesTest, OnlyANewAttributeIsTracedAsCheckedForDuplicates) {
    test_support::LogCapture logs;
    AttributeStore store;
    store.emplace(T::Token, Attribute::of<T::Token>(true));
    EXPECT_EQ(text_of(M::GenerateAesKey, Attribute::of<T::Label>("k"), store), "ok");
    EXPECT_EQ(text_of(M::GenerateAesKey, Attribute::of<T::Token>(false), store), "Duplicate Attribute Token is found.");
    // The full record list is compared, so this also shows that the refused Token left no record:
    // the message is written only when no duplicate is found.
    EXPECT_EQ(logs.records(), (std::vector<test_support::LogRecord>{
                                  {spdlog::level::trace, std::string(kValidateAttributeLogTarget),
                                   "Checked duplicate for attribute Label"}}));
}

// Reads both kinds for a mode and folds them into one letter, then confirms through
// check_sub_template_attribute that a refused kind is enforced there too and not only reported by
// sub_template_allowed.
TEST(TemplateRulesTest, NestedTemplatesAllowedByMode) {
    // Per mode: U unwrap template only, W wrap template only, B both, - neither.
    const std::pair<OperationMode, char> rows[] = {
        {M::DeriveAesKey, 'B'},           {M::DeriveDes3Key, 'B'},          {M::DeriveGenericSecretKey, '-'},
        {M::GenerateEcPrivateKey, '-'},   {M::GenerateEcPublicKey, '-'},    {M::GenerateRsaPrivateKey, 'U'},
        {M::GenerateRsaPublicKey, 'W'},   {M::GenerateMlDsaPrivateKey, '-'}, {M::GenerateMlDsaPublicKey, '-'},
        {M::GenerateTripleDesKey, 'B'},   {M::GenerateAesKey, 'B'},         {M::GenerateGenericSecretKey, '-'},
        {M::ImportAesKey, 'B'},           {M::ImportEcPrivateKey, '-'},     {M::ImportEcPublicKey, '-'},
        {M::ImportGenericSecretKey, '-'}, {M::ImportRsaPrivateKey, 'U'},    {M::ImportRsaPublicKey, 'W'},
        {M::ImportTripleDesKey, 'B'},     {M::QueryObject, 'B'},            {M::UnwrapAesKey, 'B'},
        {M::UnwrapEcPrivateKey, '-'},     {M::UnwrapGenericSecretKey, '-'}, {M::UnwrapRsaPrivateKey, 'U'},
        {M::UnwrapTripleDesKey, 'B'},
    };
    ASSERT_EQ(std::size(rows), 25u);
    for (const auto& [mode, allowed] : rows) {
        const bool unwrap = sub_template_allowed(mode, SubTemplateKind::UnwrapTemplate);
        const bool wrap = sub_template_allowed(mode, SubTemplateKind::WrapTemplate);
        // The 'B' test has to come first, since a mode that allows both would otherwise be read as
        // 'U'.
        const char seen = unwrap && wrap ? 'B' : unwrap ? 'U' : wrap ? 'W' : '-';
        EXPECT_EQ(seen, allowed) << name_of(mode);
        // A kind the mode refuses takes no attribute at all.
        const auto kind = wrap ? SubTemplateKind::UnwrapTemplate : SubTemplateKind::WrapTemplate;
        // The chosen kind is a refused one if the mode has any: 'U' and '-' modes try the wrap
        // template, 'W' modes the unwrap template. 'B' modes end up with the unwrap template,
        // which they allow, so this condition skips them. Sign(true) is accepted in the nested
        // templates of GenerateAesKey, so the refusal here points to the kind and not to the
        // attribute.
        if (!sub_template_allowed(mode, kind)) {
            auto checked = check_sub_template_attribute(mode, kind, Attribute::of<T::Sign>(true), {});
            EXPECT_THAT(checked, IsError(OperationModeErrorKind::UnsupportedAttribute)) << name_of(mode);
        }
    }
}

// Nested templates have rules of their own, apart from those the owning mode applies to its own
// attributes. Under GenerateAesKey a wrap template takes Size(7), though the mode itself allows
// only 16, 24 and 32, and it refuses Label, which the mode itself accepts.
TEST(TemplateRulesTest, AttributesOfNestedTemplates) {
    using K = SubTemplateKind;
    const auto with = [](std::initializer_list<Attribute> attributes) {
        AttributeStore store;
        for (const auto& a : attributes) store.emplace(a.tag(), a);
        return store;
    };
    const auto secret = Attribute::of<T::ObjectClass>(ObjectClass::SecretKey);
    const auto private_key = Attribute::of<T::ObjectClass>(ObjectClass::PrivateKey);
    const auto public_key = Attribute::of<T::ObjectClass>(ObjectClass::PublicKey);
    const auto aes = Attribute::of<T::KeyType>(KeyType::Aes);
    const auto rsa = Attribute::of<T::KeyType>(KeyType::Rsa);
    // The field added holds what the nested template contains before the attribute is checked.
    // ObjectClass and KeyType are judged against each other, whichever comes first: PrivateKey
    // alone passes, but is refused once Aes is there, and Aes is refused once PrivateKey is there.
    // Rsa is the reverse, passing with PrivateKey and failing with SecretKey.
    const struct {
        M mode;
        K kind;
        Attribute attribute;
        AttributeStore added;
        std::string outcome;
    } cases[] = {
        {M::GenerateAesKey, K::WrapTemplate, Attribute::of<T::Sign>(true), {}, "ok"},
        {M::GenerateAesKey, K::WrapTemplate, Attribute::of<T::Size>(7), {}, "ok"},
        {M::GenerateAesKey, K::WrapTemplate, Attribute::of<T::ManageKeyQuorumValue>(1), {}, "ok"},
        {M::GenerateAesKey, K::UnwrapTemplate, Attribute::of<T::Extractable>(true), {}, "ok"},
        {M::GenerateAesKey, K::WrapTemplate, Attribute::of<T::Extractable>(true), {},
         "Attribute Extractable is unsupported."},
        {M::GenerateAesKey, K::WrapTemplate, Attribute::of<T::Label>("x"), {}, "Attribute Label is unsupported."},
        {M::GenerateAesKey, K::UnwrapTemplate, Attribute::of<T::Local>(true), {}, "Attribute Local is unsupported."},
        {M::GenerateAesKey, K::WrapTemplate, public_key, {}, invalid("ObjectClass")},
        {M::GenerateAesKey, K::WrapTemplate, private_key, {}, "ok"},
        {M::GenerateAesKey, K::WrapTemplate, private_key, with({aes}), invalid("ObjectClass")},
        {M::GenerateAesKey, K::WrapTemplate, secret, with({aes}), "ok"},
        {M::GenerateAesKey, K::WrapTemplate, private_key, with({rsa}), "ok"},
        {M::GenerateAesKey, K::WrapTemplate, Attribute::of<T::ObjectClass>(ObjectClass::Certificate), with({rsa}),
         invalid("ObjectClass")},
        {M::GenerateAesKey, K::WrapTemplate, aes, with({private_key}), invalid("KeyType")},
        {M::GenerateAesKey, K::WrapTemplate, aes, with({secret}), "ok"},
        {M::GenerateAesKey, K::WrapTemplate, rsa, with({secret}), invalid("KeyType")},
        {M::GenerateAesKey, K::WrapTemplate, rsa, with({private_key}), "ok"},
        {M::GenerateAesKey, K::WrapTemplate, Attribute::of<T::Sign>(false), with({Attribute::of<T::Sign>(true)}),
         "Duplicate Attribute Sign is found."},
        // The nested template follows the owning template's mode.
        {M::ImportRsaPrivateKey, K::UnwrapTemplate, Attribute::of<T::Decrypt>(true), {}, "ok"},
        {M::ImportRsaPrivateKey, K::WrapTemplate, Attribute::of<T::Decrypt>(true), {},
         "Attribute Decrypt is unsupported."},
        {M::GenerateRsaPublicKey, K::WrapTemplate, Attribute::of<T::Decrypt>(true), {}, "ok"},
        {M::GenerateEcPublicKey, K::WrapTemplate, Attribute::of<T::Decrypt>(true), {},
         "Attribute Decrypt is unsupported."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.mode)) + " " + std::string(name_of(c.kind)) + " " + c.attribute.debug());
        auto checked = check_sub_template_attribute(c.mode, c.kind, c.attribute, c.added);
        EXPECT_EQ(checked ? "ok" : checked.error().display(), c.outcome);
    }
}

// A call reports one missing attribute at a time, so the order in a row is the order in which a
// caller learns of the gaps. It differs between related modes: importing an RSA private key asks
// for PublicExponent before Modulus, while importing the public key asks for Modulus first.
TEST(TemplateRulesTest, RequiredAttributesInOrder) {
    // Filling in each missing attribute in turn names the next, until none is missing.
    const std::pair<OperationMode, std::vector<AttributeTag>> rows[] = {
        {M::DeriveAesKey, {T::Size}},
        {M::DeriveDes3Key, {}},
        {M::DeriveGenericSecretKey, {T::Size}},
        {M::GenerateEcPrivateKey, {}},
        {M::GenerateEcPublicKey, {T::EcParams}},
        {M::GenerateRsaPrivateKey, {}},
        {M::GenerateRsaPublicKey, {T::ModulusBits, T::PublicExponent}},
        {M::GenerateMlDsaPrivateKey, {T::MldsaAlgorithm}},
        {M::GenerateMlDsaPublicKey, {T::MldsaAlgorithm}},
        {M::GenerateTripleDesKey, {}},
        {M::GenerateAesKey, {T::Size}},
        {M::GenerateGenericSecretKey, {T::Size}},
        {M::ImportAesKey, {T::Value}},
        {M::ImportEcPrivateKey, {T::EcParams, T::Value}},
        {M::ImportEcPublicKey, {T::EcParams, T::EcPoint}},
        {M::ImportGenericSecretKey, {T::Value}},
        {M::ImportRsaPrivateKey, {T::PublicExponent, T::Modulus, T::PrivateExponent}},
        {M::ImportRsaPublicKey, {T::Modulus, T::PublicExponent}},
        {M::ImportTripleDesKey, {T::Value}},
        {M::QueryObject, {}},
        {M::UnwrapAesKey, {}},
        {M::UnwrapEcPrivateKey, {}},
        {M::UnwrapGenericSecretKey, {}},
        {M::UnwrapRsaPrivateKey, {}},
        {M::UnwrapTripleDesKey, {}},
    };
    ASSERT_EQ(std::size(rows), 25u);
    for (const auto& [mode, expected] : rows) {
        AttributeStore store;
        std::vector<AttributeTag> seen;
        while (auto missing = required_attributes_for_key_type(mode, store)) {
            // Adding the reported tag should make the next call move on. If the same tag kept
            // coming back the loop would not end, so it stops once seen is longer than the number
            // of tags; the comparison below then fails and the test does not hang.
            if (seen.size() > kAttributeTagCount) break;
            seen.push_back(*missing);
            // Column 0 serves all modes, since the samples for the tags listed above do not depend
            // on the column. For GenerateRsaPublicKey, ModulusBits is reported and stored as 2048,
            // then PublicExponent is reported and stored as 65537, and the next call reports
            // nothing.
            store.emplace(*missing, probes(*missing, 0).first);
        }
        EXPECT_EQ(seen, expected) << name_of(mode);
    }
}

// Flattens the possible results into one string. Success lists the attributes' debug forms in
// order, joined by commas, and an empty list gives an empty string. A failure is either the tag of
// an attribute that the defaults need, shown as "missing Modulus" for example, or an
// OperationModeError, shown by its display text.
std::string defaults_text(OperationMode mode, const AttributeStore& store = {}) {
    auto defaults = default_attributes_for_operation_mode(mode, store);
    if (!defaults) {
        if (const auto* missing = std::get_if<AttributeTag>(&defaults.error())) {
            return "missing " + std::string(name_of(*missing));
        }
        return std::get<OperationModeError>(defaults.error()).display();
    }
    std::string out;
    for (const auto& attribute : *defaults) out += (out.empty() ? "" : ", ") + attribute.debug();
    return out;
}

// Supplies the attribute that the ImportRsaPublicKey defaults cannot do without. The vector is
// taken by value and moved on, so a caller's named vector is copied and stays usable.
AttributeStore with_modulus(std::vector<std::uint8_t> bytes) {
    AttributeStore store;
    store.emplace(T::Modulus, Attribute::of<T::Modulus>(BigEndianUnsignedBigInteger::from_vec(std::move(bytes))));
    return store;
}

// The joined text is compared whole, so order counts: the derive modes begin with KeyType, while
// the generate, import and unwrap modes for secret keys begin with Derive. ImportRsaPublicKey
// fails on the empty store because its ModulusBits default is counted from a Modulus.
// GenerateTripleDesKey is the one row with a Size, 24, the length its own size rule accepts.
TEST(TemplateRulesTest, DefaultsInOrder) {
    // Ends with KeyType left open, so a row continues with "Aes), Token(false)" to close it.
    const std::string secret = "Derive(false), ObjectClass(SecretKey), KeyType(";
    const std::pair<OperationMode, std::string> rows[] = {
        {M::DeriveAesKey, "KeyType(Aes), ObjectClass(SecretKey), Token(false), Derive(false)"},
        {M::DeriveDes3Key, "KeyType(Des3), ObjectClass(SecretKey), Token(false), Derive(false)"},
        {M::DeriveGenericSecretKey, "KeyType(GenericSecret), ObjectClass(SecretKey), Token(false), Derive(false)"},
        {M::GenerateEcPrivateKey, ""},
        {M::GenerateEcPublicKey, ""},
        {M::GenerateRsaPrivateKey, ""},
        {M::GenerateRsaPublicKey, ""},
        {M::GenerateMlDsaPrivateKey, ""},
        {M::GenerateMlDsaPublicKey, ""},
        {M::GenerateTripleDesKey, secret + "Des3), Size(24), Token(false)"},
        {M::GenerateAesKey, secret + "Aes), Token(false)"},
        {M::GenerateGenericSecretKey, secret + "GenericSecret), Token(false)"},
        {M::ImportAesKey, secret + "Aes), Token(false)"},
        {M::ImportEcPrivateKey, "KeyType(Ec), ObjectClass(PrivateKey), Token(false), Derive(false)"},
        {M::ImportEcPublicKey, "KeyType(Ec), ObjectClass(PublicKey), Token(false), Derive(false)"},
        {M::ImportGenericSecretKey, secret + "GenericSecret), Token(false)"},
        {M::ImportRsaPrivateKey, "KeyType(Rsa), ObjectClass(PrivateKey), Token(false), Derive(false)"},
        {M::ImportRsaPublicKey, "missing Modulus"},
        {M::ImportTripleDesKey, secret + "Des3), Token(false)"},
        {M::QueryObject, ""},
        {M::UnwrapAesKey, secret + "Aes), Token(false)"},
        {M::UnwrapEcPrivateKey, "KeyType(Ec), ObjectClass(PrivateKey), Token(false), Derive(false)"},
        {M::UnwrapGenericSecretKey, secret + "GenericSecret), Token(false)"},
        {M::UnwrapRsaPrivateKey, "KeyType(Rsa), ObjectClass(PrivateKey), Token(false), Derive(false)"},
        {M::UnwrapTripleDesKey, secret + "Des3), Token(false)"},
    };
    // One row per mode listed in these tables; a row dropped by accident stops the test before the
    // loop.
    ASSERT_EQ(std::size(rows), 25u);
    for (const auto& [mode, expected] : rows) EXPECT_EQ(defaults_text(mode), expected) << name_of(mode);
}

// The byte length times eight is not the answer by itself: the count starts at the highest set bit
// of the first non-zero byte. The rows vary that byte and the padding in front of it to show the
// difference.
TEST(TemplateRulesTest, AnImportedRsaPublicKeyCountsTheBitsOfItsModulus) {
    const std::string head = "KeyType(Rsa), ObjectClass(PublicKey), Token(false), Derive(false), ";
    // With 0x80 on top the highest bit is set, so the 256 bytes count in full: 256 * 8 = 2048. The
    // 0x5A filler below it does not affect the count.
    std::vector<std::uint8_t> full(256, 0x5A);
    full[0] = 0x80;
    // There are 257 bytes, but the first is zero and 0xC1 after it has its highest bit set, which
    // leaves 256 * 8 = 2048 bits and not 2056.
    std::vector<std::uint8_t> padded(257, 0x5A);
    padded[0] = 0x00;
    padded[1] = 0xC1;
    // A top byte of 0x01 contributes a single bit: 255 * 8 + 1 = 2041.
    std::vector<std::uint8_t> short_top(256, 0x5A);
    short_top[0] = 0x01;
    const std::pair<std::vector<std::uint8_t>, std::string> rows[] = {
        {full, head + "ModulusBits(2048)"},
        // A leading zero byte carries no bits.
        {padded, head + "ModulusBits(2048)"},
        {short_top, head + "ModulusBits(2041)"},
        {std::vector<std::uint8_t>(512, 0xFF), head + "ModulusBits(4096)"},
    };
    for (const auto& [modulus, expected] : rows) {
        SCOPED_TRACE(modulus.size());
        EXPECT_EQ(defaults_text(M::ImportRsaPublicKey, with_modulus(modulus)), expected);
    }
    // The rules hold the default to the same range as a caller's value.
    EXPECT_EQ(text_of(M::ImportRsaPublicKey, Attribute::of<T::ModulusBits>(2041)), invalid("ModulusBits"));
    // The defaults are computed without applying the value rule: 2041 is returned as a default
    // above and refused only when checked as an attribute, while 2048 passes both steps.
    EXPECT_EQ(text_of(M::ImportRsaPublicKey, Attribute::of<T::ModulusBits>(2048)), "ok");
}

}  // namespace template_rules_test
}  // namespace velmora::core
