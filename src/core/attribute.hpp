#pragma once
// Key and object attributes: the one record in which every attribute travels, the
// small enumerations attributes carry, and the HSM's numbering of key types and
// object classes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/value_types.hpp"

namespace velmora::core {

enum class CertificateType : std::uint8_t { X509, Unknown };
enum class CertificateCategory : std::uint8_t { Unspecified, Unknown };
// The ML-DSA parameter set; the value is the set's number.
enum class MldsaAlgorithm : std::uint8_t { MlDsa44 = 2, MlDsa65 = 3, MlDsa87 = 5 };
// Which of the two template-valued attributes a sub-template fills.
enum class SubTemplateKind : std::uint8_t { UnwrapTemplate, WrapTemplate };

[[nodiscard]] std::string_view name_of(CertificateType v) noexcept;
[[nodiscard]] std::string_view name_of(CertificateCategory v) noexcept;
[[nodiscard]] std::string_view name_of(MldsaAlgorithm v) noexcept;
[[nodiscard]] std::string_view name_of(SubTemplateKind v) noexcept;
[[nodiscard]] std::optional<MldsaAlgorithm> mldsa_algorithm_from(std::uint8_t number) noexcept;

// The discriminant of `Attribute`; every attribute table is indexed by it.
enum class AttributeTag : std::uint8_t {
    ObjectClass,
    KeyType,
    CertificateType,
    CertificateCategory,
    Copyable,
    StartDate,
    EndDate,
    Issuer,
    PublicKeyInfo,
    SerialNumber,
    Subject,
    MldsaAlgorithm,
    EcParams,
    EcPoint,
    Id,
    CheckValue,
    Value,
    Label,
    Coefficient,
    Exponent1,
    Exponent2,
    Modulus,
    Prime1,
    Prime2,
    PrivateExponent,
    PublicExponent,
    ModulusBits,
    Size,
    AlwaysSensitive,
    Decrypt,
    Derive,
    Destroyable,
    Encrypt,
    Extractable,
    Local,
    Modifiable,
    NeverExtractable,
    Private,
    Sensitive,
    Sign,
    SignRecover,
    Token,
    Trusted,
    Unwrap,
    Verify,
    VerifyRecover,
    Wrap,
    WrapWithTrusted,
    WrapTemplate,
    UnwrapTemplate,
    ManageKeyQuorumValue,
    UseKeyQuorumValue,
};
inline constexpr std::size_t kAttributeTagCount = 52;

// The attribute types as named in template errors and lists; a separate
// enumeration with its own order and an `Unknown` for an absent attribute.
enum class AttributeKind : std::uint8_t {
    ObjectClass,
    KeyType,
    CertificateType,
    CertificateCategory,
    Copyable,
    StartDate,
    EndDate,
    Issuer,
    PublicKeyInfo,
    SerialNumber,
    Subject,
    EcParams,
    EcPoint,
    Id,
    CheckValue,
    Value,
    Label,
    Coefficient,
    Exponent1,
    Exponent2,
    Modulus,
    Prime1,
    Prime2,
    PrivateExponent,
    PublicExponent,
    ModulusBits,
    Size,
    AlwaysSensitive,
    Decrypt,
    Derive,
    Destroyable,
    Encrypt,
    Extractable,
    Local,
    Modifiable,
    NeverExtractable,
    Private,
    Sensitive,
    Sign,
    SignRecover,
    Token,
    Trusted,
    Unwrap,
    Verify,
    VerifyRecover,
    MldsaAlgorithm,
    Wrap,
    WrapWithTrusted,
    WrapTemplate,
    UnwrapTemplate,
    ManageKeyQuorumValue,
    UseKeyQuorumValue,
    Unknown,
};

[[nodiscard]] std::string_view name_of(AttributeTag v) noexcept;
[[nodiscard]] std::string_view name_of(AttributeKind v) noexcept;
[[nodiscard]] AttributeKind kind_of(AttributeTag tag) noexcept;

// A calendar date, time of day and UTC offset (no HSM operation reads or writes it).
struct DateTime {
    std::int32_t year = 1970;
    std::uint8_t month = 1;
    std::uint8_t day = 1;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::int32_t utc_offset_seconds = 0;

    [[nodiscard]] std::string debug() const;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

class Attribute;

namespace attribute_detail {
using Bytes = std::vector<std::uint8_t>;
using Template = std::vector<Attribute>;
// Alternatives of an attribute's value; the index is fixed per tag below.
using Value = std::variant<ObjectClass, KeyType, CertificateType, CertificateCategory, bool, DateTime, Bytes,
                           std::string, BigEndianUnsignedBigInteger, MldsaAlgorithm, std::uint32_t, std::uint64_t,
                           std::uint8_t, Template, SecretBytes>;
enum : std::uint8_t { kClass, kKeyType, kCertType, kCertCat, kBool, kDate, kBytes, kText, kBig, kMldsa, kU32, kU64, kU8, kTemplate, kSecret };
// Value alternative per tag, in tag order.
inline constexpr std::array<std::uint8_t, kAttributeTagCount> kValueIndex = {
    kClass, kKeyType, kCertType, kCertCat, kBool,  kDate,   kDate,  kBytes,  kBytes,  kBytes,    kBytes,
    kMldsa, kBytes,   kBytes,    kBytes,   kBytes, kSecret, kText,  kSecret, kSecret, kSecret,   kBig,
    kSecret, kSecret, kSecret,   kBig,     kU32,   kU64,    kBool,  kBool,   kBool,   kBool,     kBool,
    kBool,  kBool,    kBool,     kBool,    kBool,  kBool,  kBool,  kBool,  kBool,  kBool,     kBool,
    kBool,  kBool,    kBool,     kBool,    kTemplate, kTemplate, kU8, kU8,
};
}  // namespace attribute_detail

template <AttributeTag T>
using AttributeValueOf = std::variant_alternative_t<attribute_detail::kValueIndex[static_cast<std::size_t>(T)],
                                                    attribute_detail::Value>;

// One key or object attribute: its tag and its value. Key material (`Value` and the
// RSA private components, big-endian without leading zero bytes) is SecretBytes.
class Attribute {
public:
    using Bytes = attribute_detail::Bytes;
    using Template = attribute_detail::Template;
    using Value = attribute_detail::Value;

    template <AttributeTag T>
    [[nodiscard]] static Attribute of(AttributeValueOf<T> value) {
        return Attribute(T, Value(std::in_place_index<attribute_detail::kValueIndex[static_cast<std::size_t>(T)]>,
                                  std::move(value)));
    }
    // Builds an attribute from a tag and a value; nothing when the value's type does
    // not belong to the tag.
    [[nodiscard]] static std::optional<Attribute> make(AttributeTag tag, Value value);

    [[nodiscard]] AttributeTag tag() const noexcept { return tag_; }
    [[nodiscard]] AttributeKind kind() const noexcept { return kind_of(tag_); }
    [[nodiscard]] const Value& value() const noexcept { return value_; }
    template <AttributeTag T>
    [[nodiscard]] const AttributeValueOf<T>* get() const noexcept {
        if (tag_ != T) return nullptr;
        return &std::get<attribute_detail::kValueIndex[static_cast<std::size_t>(T)]>(value_);
    }

    // Name and value, e.g. KeyType(Rsa), Token(true). Key material (`Value`, the RSA
    // private components) prints only its length.
    [[nodiscard]] std::string debug() const;
    // Attributes print by their debug form wherever a text embeds one.
    [[nodiscard]] std::string display() const { return debug(); }
    [[nodiscard]] bool is_secret() const noexcept;

    friend bool operator==(const Attribute&, const Attribute&) = default;

private:
    Attribute(AttributeTag tag, Value value) : tag_(tag), value_(std::move(value)) {}

    AttributeTag tag_;
    Value value_;
};

// Whether the attribute of this tag carries key material.
[[nodiscard]] bool is_secret_attribute(AttributeTag tag) noexcept;

// The HSM's key-type numbering (KEY_TYPE_*).
enum class KeyTypeId : std::int32_t {
    KEY_TYPE_ANY = -1,
    KEY_TYPE_RSA = 0,
    KEY_TYPE_DSA = 1,
    KEY_TYPE_ECDSA = 3,
    KEY_TYPE_GENERIC_SECRET = 16,
    KEY_TYPE_RC4 = 18,
    KEY_TYPE_DES = 19,
    KEY_TYPE_DES3 = 21,
    KEY_TYPE_AES = 31,
    KEY_TYPE_ML_KEM = 48,
    KEY_TYPE_ML_DSA = 49,
    KEY_TYPE_FALCON = 50,
    KEY_TYPE_VENDOR_DEFINED = 0x7FFFFFFF,
};
// The HSM's object-class numbering (OBJ_CLASS_*).
enum class ObjectClassId : std::int32_t {
    OBJ_CLASS_ANY = -1,
    OBJ_CLASS_DATA = 0,
    OBJ_CLASS_CERTIFICATE = 1,
    OBJ_CLASS_PUBLIC_KEY = 2,
    OBJ_CLASS_PRIVATE_KEY = 3,
    OBJ_CLASS_SECRET_KEY = 4,
};

[[nodiscard]] std::string_view name_of(KeyTypeId v) noexcept;
[[nodiscard]] std::string_view name_of(ObjectClassId v) noexcept;
// A key-type number received from the HSM; ANY and VENDOR_DEFINED are never accepted.
[[nodiscard]] std::optional<KeyTypeId> key_type_id_from(std::uint32_t number) noexcept;
[[nodiscard]] KeyTypeId to_key_type_id(KeyType key_type) noexcept;
[[nodiscard]] std::optional<KeyType> to_key_type(KeyTypeId id) noexcept;
// Certificates have no HSM class number.
[[nodiscard]] std::optional<ObjectClassId> to_object_class_id(ObjectClass object_class) noexcept;
[[nodiscard]] std::optional<ObjectClass> to_object_class(ObjectClassId id) noexcept;

// Kinds of key-creating or key-querying operation an attribute template is built for.
enum class OperationMode : std::uint8_t {
    DeriveAesKey,
    DeriveDes3Key,
    DeriveGenericSecretKey,
    GenerateEcPrivateKey,
    GenerateEcPublicKey,
    GenerateRsaPrivateKey,
    GenerateRsaPublicKey,
    GenerateMlDsaPrivateKey,
    GenerateMlDsaPublicKey,
    GenerateTripleDesKey,
    GenerateAesKey,
    GenerateGenericSecretKey,
    ImportAesKey,
    ImportEcPrivateKey,
    ImportEcPublicKey,
    ImportGenericSecretKey,
    ImportRsaPrivateKey,
    ImportRsaPublicKey,
    ImportTripleDesKey,
    QueryObject,
    UnwrapAesKey,
    UnwrapEcPrivateKey,
    UnwrapGenericSecretKey,
    UnwrapRsaPrivateKey,
    UnwrapTripleDesKey,
};
[[nodiscard]] std::string_view name_of(OperationMode v) noexcept;
[[nodiscard]] bool is_import_mode(OperationMode mode) noexcept;

// Small name tables that the debug forms of other types print.
enum class SessionKind : std::uint8_t { ReadOnly, ReadWrite };
enum class KeyClass : std::uint8_t { Ephemeral, Persistent };
enum class QuorumService : std::uint32_t {
    SERVICE_AUDIT_MGMT,
    SERVICE_BACKUP_BY_CO,
    SERVICE_CLONING,
    SERVICE_USER_MGMT,
    SERVICE_MISC_CO,
    SERVICE_USE_KEY,
    SERVICE_MANAGE_KEY,
    SERVICE_SET_PARTITION_DATA,
    SERVICE_SET_ATTR_TRUSTED,
    SERVICE_SM_MGMT,
    SERVICE_USER_MGMT_EXTENDED,
    SERVICE_PAYMENT_MGMT,
    SERVICE_PAYMENT_PART_ZEROIZE,
};
// Client components of the product family as reported in the version report; the
// key storage provider reports TARSEL_BRELTON_KSP.
enum class ClientComponentKind : std::uint32_t {
    TARSEL_PKCS11 = 0,
    TARSEL_OPENSSL_ENGINE = 1,
    TARSEL_JCE = 2,
    TARSEL_CLI = 3,
    TARSEL_JCE_LEGACY = 4,
    TARSEL_CNG = 5,
    TARSEL_OPENSSL_PROVIDER = 6,
    TARSEL_MGMT_UTIL = 7,
    TARSEL_BRELTON_KSP = 8,
};
[[nodiscard]] std::string_view name_of(SessionKind v) noexcept;
[[nodiscard]] std::string_view name_of(KeyClass v) noexcept;
[[nodiscard]] std::string_view name_of(QuorumService v) noexcept;
[[nodiscard]] std::string_view name_of(ClientComponentKind v) noexcept;

}  // namespace velmora::core
