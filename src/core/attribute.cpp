/*
 * Gives names to the enums for attributes, keys and sessions, converts between provider types and
 * HSM numbers, and prints attributes without revealing secret values. Many names come from tables
 * indexed by the enum's number, so such a table must keep the order of its enum. `Attribute::make`
 * ties a tag to the one value type it may hold, and `debug()` then lets the tag alone decide
 * whether the value or just its length is shown. Conversions without a counterpart return an empty
 * optional, which the caller has to handle.
 */
#include "core/attribute.hpp"

#include <algorithm>

#include "utils/format.hpp"
#include "utils/overloaded.hpp"

namespace velmora::core {
namespace {

// The range check lets a number that matches no enumerator, for example one cast from outside
// data, print as "Unknown" instead of reading past the table.
template <std::size_t N>
std::string_view at(const std::array<std::string_view, N>& names, std::size_t i) noexcept {
    return i < N ? names[i] : std::string_view("Unknown");
}

// Indexed by the number of the `AttributeTag`. The size comes from the tag count, so a surplus
// name does not compile, but a missing one leaves an empty string at the end and a misplaced one
// gives wrong names silently.
constexpr std::array<std::string_view, kAttributeTagCount> kTagNames = {
    "ObjectClass",      "KeyType",         "CertificateType",  "CertificateCategory", "Copyable",
    "StartDate",        "EndDate",         "Issuer",           "PublicKeyInfo",       "SerialNumber",
    "Subject",          "MldsaAlgorithm",  "EcParams",         "EcPoint",             "Id",
    "CheckValue",       "Value",           "Label",            "Coefficient",         "Exponent1",
    "Exponent2",        "Modulus",         "Prime1",           "Prime2",              "PrivateExponent",
    "PublicExponent",   "ModulusBits",     "Size",             "AlwaysSensitive",     "Decrypt",
    "Derive",           "Destroyable",     "Encrypt",          "Extractable",         "Local",
    "Modifiable",       "NeverExtractable", "Private",         "Sensitive",           "Sign",
    "SignRecover",      "Token",           "Trusted",          "Unwrap",              "Verify",
    "VerifyRecover",    "Wrap",            "WrapWithTrusted",  "WrapTemplate",        "UnwrapTemplate",
    "ManageKeyQuorumValue", "UseKeyQuorumValue",
};

// The same names in `AttributeKind` order, which is not the tag order: "MldsaAlgorithm" is at 11
// in the tag table and at 45 here. `kind_of` matches the two by text, so a name must be spelled
// alike in both. "Unknown" has to stay the last entry, at 52.
constexpr std::array<std::string_view, 53> kKindNames = {
    "ObjectClass",   "KeyType",         "CertificateType", "CertificateCategory", "Copyable",
    "StartDate",     "EndDate",         "Issuer",          "PublicKeyInfo",       "SerialNumber",
    "Subject",       "EcParams",        "EcPoint",         "Id",                  "CheckValue",
    "Value",         "Label",           "Coefficient",     "Exponent1",           "Exponent2",
    "Modulus",       "Prime1",          "Prime2",          "PrivateExponent",     "PublicExponent",
    "ModulusBits",   "Size",            "AlwaysSensitive", "Decrypt",             "Derive",
    "Destroyable",   "Encrypt",         "Extractable",     "Local",               "Modifiable",
    "NeverExtractable", "Private",      "Sensitive",       "Sign",                "SignRecover",
    "Token",         "Trusted",         "Unwrap",          "Verify",              "VerifyRecover",
    "MldsaAlgorithm", "Wrap",           "WrapWithTrusted", "WrapTemplate",        "UnwrapTemplate",
    "ManageKeyQuorumValue", "UseKeyQuorumValue", "Unknown",
};

// In `OperationMode` order. The import modes stand together, from 12 to 18, and `is_import_mode`
// depends on that.
constexpr std::array<std::string_view, 25> kModeNames = {
    "DeriveAesKey",          "DeriveDes3Key",        "DeriveGenericSecretKey", "GenerateEcPrivateKey",
    "GenerateEcPublicKey",   "GenerateRsaPrivateKey", "GenerateRsaPublicKey",  "GenerateMlDsaPrivateKey",
    "GenerateMlDsaPublicKey", "GenerateTripleDesKey", "GenerateAesKey",        "GenerateGenericSecretKey",
    "ImportAesKey",          "ImportEcPrivateKey",   "ImportEcPublicKey",      "ImportGenericSecretKey",
    "ImportRsaPrivateKey",   "ImportRsaPublicKey",   "ImportTripleDesKey",     "QueryObject",
    "UnwrapAesKey",          "UnwrapEcPrivateKey",   "UnwrapGenericSecretKey", "UnwrapRsaPrivateKey",
    "UnwrapTripleDesKey",
};

// Indexed by the number of the `QuorumService`, so a new service has to be added at the same
// position in both.
constexpr std::array<std::string_view, 13> kQuorumServiceNames = {
    "SERVICE_AUDIT_MGMT",       "SERVICE_BACKUP_BY_CO",     "SERVICE_CLONING",
    "SERVICE_USER_MGMT",        "SERVICE_MISC_CO",          "SERVICE_USE_KEY",
    "SERVICE_MANAGE_KEY",       "SERVICE_SET_PARTITION_DATA", "SERVICE_SET_ATTR_TRUSTED",
    "SERVICE_SM_MGMT",          "SERVICE_USER_MGMT_EXTENDED", "SERVICE_PAYMENT_MGMT",
    "SERVICE_PAYMENT_PART_ZEROIZE",
};

constexpr std::array<std::string_view, 9> kComponentNames = {
    "TARSEL_PKCS11", "TARSEL_OPENSSL_ENGINE", "TARSEL_JCE",       "TARSEL_CLI",        "TARSEL_JCE_LEGACY",
    "TARSEL_CNG",    "TARSEL_OPENSSL_PROVIDER", "TARSEL_MGMT_UTIL", "TARSEL_BRELTON_KSP",
};

// One HSM key type with its name. These rows are found by comparing ids and not by position, so
// their order does not matter and the numbers may have gaps.
struct KeyTypeIdRow {
    KeyTypeId id;
    std::string_view name;
};
constexpr KeyTypeIdRow kKeyTypeIds[] = {
    {KeyTypeId::KEY_TYPE_ANY, "KEY_TYPE_ANY"},
    {KeyTypeId::KEY_TYPE_RSA, "KEY_TYPE_RSA"},
    {KeyTypeId::KEY_TYPE_DSA, "KEY_TYPE_DSA"},
    {KeyTypeId::KEY_TYPE_ECDSA, "KEY_TYPE_ECDSA"},
    {KeyTypeId::KEY_TYPE_GENERIC_SECRET, "KEY_TYPE_GENERIC_SECRET"},
    {KeyTypeId::KEY_TYPE_RC4, "KEY_TYPE_RC4"},
    {KeyTypeId::KEY_TYPE_DES, "KEY_TYPE_DES"},
    {KeyTypeId::KEY_TYPE_DES3, "KEY_TYPE_DES3"},
    {KeyTypeId::KEY_TYPE_AES, "KEY_TYPE_AES"},
    {KeyTypeId::KEY_TYPE_ML_KEM, "KEY_TYPE_ML_KEM"},
    {KeyTypeId::KEY_TYPE_ML_DSA, "KEY_TYPE_ML_DSA"},
    {KeyTypeId::KEY_TYPE_FALCON, "KEY_TYPE_FALCON"},
    {KeyTypeId::KEY_TYPE_VENDOR_DEFINED, "KEY_TYPE_VENDOR_DEFINED"},
};

// Provider key type <-> HSM key-type number, in `KeyType` order.
constexpr std::array<KeyTypeId, 6> kKeyTypeToId = {KeyTypeId::KEY_TYPE_AES,    KeyTypeId::KEY_TYPE_DES3,
                                                   KeyTypeId::KEY_TYPE_ECDSA,  KeyTypeId::KEY_TYPE_GENERIC_SECRET,
                                                   KeyTypeId::KEY_TYPE_ML_DSA, KeyTypeId::KEY_TYPE_RSA};

// Positions follow the numbers of `ObjectClassId`, starting at 0. OBJ_CLASS_ANY has no slot here
// and is handled before the lookup.
constexpr std::array<std::string_view, 5> kObjectClassIdNames = {"OBJ_CLASS_DATA",        "OBJ_CLASS_CERTIFICATE",
                                                                 "OBJ_CLASS_PUBLIC_KEY",  "OBJ_CLASS_PRIVATE_KEY",
                                                                 "OBJ_CLASS_SECRET_KEY"};

using utils::Overloaded;

// Each alternative has a handler of exactly its own type, so a bool prints as true or false and
// the three integer widths print as numbers without converting into one another. Nothing is hidden
// at this level: the caller must have ruled out secret tags first.
std::string value_debug(const Attribute::Value& v) {
    return std::visit(
        Overloaded{
            [](ObjectClass c) { return std::string(name_of(c)); },
            [](KeyType k) { return std::string(name_of(k)); },
            [](CertificateType t) { return std::string(name_of(t)); },
            [](CertificateCategory c) { return std::string(name_of(c)); },
            [](bool b) { return std::string(b ? "true" : "false"); },
            [](const DateTime& d) { return d.debug(); },
            [](const Attribute::Bytes& b) { return utils::debug_list(b); },
            [](const std::string& s) { return utils::debug_str(s); },
            [](const BigEndianUnsignedBigInteger& n) { return n.debug(); },
            [](MldsaAlgorithm a) { return std::string(name_of(a)); },
            [](std::uint32_t n) { return fmt::format("{}", n); },
            [](std::uint64_t n) { return fmt::format("{}", n); },
            [](std::uint8_t n) { return fmt::format("{}", n); },
            [](const Attribute::Template& t) {
                // Goes back through `Attribute::debug()`, so a secret attribute nested in a
                // template is still reduced to its length.
                return utils::debug_list(t, [](const Attribute& a) { return a.debug(); });
            },
            [](const SecretBytes& b) { return b.debug(); },
        },
        v);
}

// Knows the three alternatives that hold raw bytes; with another one it returns 0, and the
// attribute then prints as "(0 bytes)".
std::size_t secret_length(const Attribute::Value& v) {
    if (const auto* b = std::get_if<Attribute::Bytes>(&v)) return b->size();
    if (const auto* n = std::get_if<BigEndianUnsignedBigInteger>(&v)) return n->size();
    if (const auto* s = std::get_if<SecretBytes>(&v)) return s->size();
    return 0;
}

}  // namespace

std::string_view name_of(CertificateType v) noexcept { return v == CertificateType::X509 ? "X509" : "Unknown"; }
std::string_view name_of(CertificateCategory v) noexcept {
    return v == CertificateCategory::Unspecified ? "Unspecified" : "Unknown";
}
std::string_view name_of(MldsaAlgorithm v) noexcept {
    switch (v) {
        case MldsaAlgorithm::MlDsa44: return "MlDsa44";
        case MldsaAlgorithm::MlDsa65: return "MlDsa65";
        case MldsaAlgorithm::MlDsa87: return "MlDsa87";
    }
    // Reached only by a number outside the enum. With no default case in the switch, compilers can
    // warn when a new enumerator is not handled.
    return "Unknown";
}
// A two-way choice without an "Unknown": whatever is not UnwrapTemplate is named WrapTemplate.
std::string_view name_of(SubTemplateKind v) noexcept {
    return v == SubTemplateKind::UnwrapTemplate ? "UnwrapTemplate" : "WrapTemplate";
}
// The accepted numbers are not consecutive and are not the enum's own order: 3 gives MlDsa65,
// while 1 and 4 give an empty result.
std::optional<MldsaAlgorithm> mldsa_algorithm_from(std::uint8_t number) noexcept {
    switch (number) {
        case 2: return MldsaAlgorithm::MlDsa44;
        case 3: return MldsaAlgorithm::MlDsa65;
        case 5: return MldsaAlgorithm::MlDsa87;
        default: return std::nullopt;
    }
}

std::string_view name_of(AttributeTag v) noexcept { return at(kTagNames, static_cast<std::size_t>(v)); }
std::string_view name_of(AttributeKind v) noexcept { return at(kKindNames, static_cast<std::size_t>(v)); }

// Goes from tag to kind by way of the name, as the numbers differ: tag 11 is "MldsaAlgorithm",
// found at 45, which becomes the kind. A tag out of range is named "Unknown" and so ends at 52,
// the last kind name.
AttributeKind kind_of(AttributeTag tag) noexcept {
    const std::string_view name = name_of(tag);
    const auto it = std::find(kKindNames.begin(), kKindNames.end(), name);
    return static_cast<AttributeKind>(it - kKindNames.begin());
}

std::string DateTime::debug() const {
    // The sign is taken off first, because division of a negative offset would put a minus into
    // both the hours and the minutes. An offset of -19800 gives 19800, so 5 hours and 1800 / 60 =
    // 30 minutes, printed as "-05:30". Seconds beyond a full minute are dropped.
    const int offset = utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", year, month, day, hour, minute, second,
                       utc_offset_seconds < 0 ? '-' : '+', offset / 3600, offset % 3600 / 60);
}

std::optional<Attribute> Attribute::make(AttributeTag tag, Value value) {
    const auto i = static_cast<std::size_t>(tag);
    // The tag is range-checked first, since it is then used as an index. The value must hold
    // exactly the alternative listed for the tag: a 32-bit number given for a 64-bit attribute is
    // refused, not widened.
    if (i >= kAttributeTagCount || value.index() != attribute_detail::kValueIndex[i]) return std::nullopt;
    return Attribute(tag, std::move(value));
}

// Decides by tag alone, without knowing the object. `Value` is therefore hidden for every kind of
// object, a public one included. A new tag falls under the default and is printed in full, so one
// that carries key material has to be added here.
bool is_secret_attribute(AttributeTag tag) noexcept {
    switch (tag) {
        case AttributeTag::Value:
        case AttributeTag::PrivateExponent:
        case AttributeTag::Prime1:
        case AttributeTag::Prime2:
        case AttributeTag::Exponent1:
        case AttributeTag::Exponent2:
        case AttributeTag::Coefficient: return true;
        default: return false;
    }
}

bool Attribute::is_secret() const noexcept { return is_secret_attribute(tag_); }

std::string Attribute::debug() const {
    // A 32-byte value prints as "Value(32 bytes)". This check has to come before `value_debug`,
    // which would write out the bytes.
    if (is_secret()) return fmt::format("{}({} bytes)", name_of(tag_), secret_length(value_));
    return fmt::format("{}({})", name_of(tag_), value_debug(value_));
}

std::string_view name_of(KeyTypeId v) noexcept {
    for (const auto& row : kKeyTypeIds) {
        if (row.id == v) return row.name;
    }
    return "KEY_TYPE_UNKNOWN";
}

std::string_view name_of(ObjectClassId v) noexcept {
    if (v == ObjectClassId::OBJ_CLASS_ANY) return "OBJ_CLASS_ANY";
    return at(kObjectClassIdNames, static_cast<std::size_t>(v));
}

// Returns only ids from the table, so the result can always be named by `name_of`.
std::optional<KeyTypeId> key_type_id_from(std::uint32_t number) noexcept {
    for (const auto& row : kKeyTypeIds) {
        // These two rows exist for printing; as a number read from elsewhere they do not name a
        // concrete key type and are treated like an unknown one.
        if (row.id == KeyTypeId::KEY_TYPE_ANY || row.id == KeyTypeId::KEY_TYPE_VENDOR_DEFINED) continue;
        if (static_cast<std::uint32_t>(row.id) == number) return row.id;
    }
    return std::nullopt;
}

// Unlike the name lookups this has no range check, so `key_type` must be one of the six
// enumerators the table covers.
KeyTypeId to_key_type_id(KeyType key_type) noexcept { return kKeyTypeToId[static_cast<std::size_t>(key_type)]; }

// Searches the same table the other way, where the position is the number of the `KeyType`:
// KEY_TYPE_ECDSA stands at 2 and becomes the key type numbered 2. Ids that are only in the name
// table, such as KEY_TYPE_RC4, give an empty result.
std::optional<KeyType> to_key_type(KeyTypeId id) noexcept {
    const auto it = std::find(kKeyTypeToId.begin(), kKeyTypeToId.end(), id);
    if (it == kKeyTypeToId.end()) return std::nullopt;
    return static_cast<KeyType>(it - kKeyTypeToId.begin());
}

// Covers the three key classes. A certificate gives an empty result although the HSM classes
// include one, and `to_object_class` leaves it out in the same way, so the two directions agree.
std::optional<ObjectClassId> to_object_class_id(ObjectClass object_class) noexcept {
    switch (object_class) {
        case ObjectClass::SecretKey: return ObjectClassId::OBJ_CLASS_SECRET_KEY;
        case ObjectClass::PublicKey: return ObjectClassId::OBJ_CLASS_PUBLIC_KEY;
        case ObjectClass::PrivateKey: return ObjectClassId::OBJ_CLASS_PRIVATE_KEY;
        case ObjectClass::Certificate: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<ObjectClass> to_object_class(ObjectClassId id) noexcept {
    switch (id) {
        case ObjectClassId::OBJ_CLASS_SECRET_KEY: return ObjectClass::SecretKey;
        case ObjectClassId::OBJ_CLASS_PUBLIC_KEY: return ObjectClass::PublicKey;
        case ObjectClassId::OBJ_CLASS_PRIVATE_KEY: return ObjectClass::PrivateKey;
        default: return std::nullopt;
    }
}

std::string_view name_of(OperationMode v) noexcept { return at(kModeNames, static_cast<std::size_t>(v)); }

// A range comparison that holds only while the import modes are neighbours in the enum, from
// ImportAesKey to ImportTripleDesKey. A new import mode has to go between these two, or it is not
// recognised.
bool is_import_mode(OperationMode mode) noexcept {
    return mode >= OperationMode::ImportAesKey && mode <= OperationMode::ImportTripleDesKey;
}

// Here and in the next function the second name also covers any number outside the enum, so
// neither returns "Unknown".
std::string_view name_of(SessionKind v) noexcept { return v == SessionKind::ReadOnly ? "ReadOnly" : "ReadWrite"; }
std::string_view name_of(KeyClass v) noexcept { return v == KeyClass::Ephemeral ? "Ephemeral" : "Persistent"; }
std::string_view name_of(QuorumService v) noexcept { return at(kQuorumServiceNames, static_cast<std::size_t>(v)); }
std::string_view name_of(ClientComponentKind v) noexcept { return at(kComponentNames, static_cast<std::size_t>(v)); }

}  // namespace velmora::core
