#pragma once
// The request side of the JSON extension protocol: the request record with one body per
// operation of the HSMs' certificate store (and the client data query), the attribute
// record those bodies carry, and the compact JSON text they are written as. The text is
// what the extension command carries behind its version word.
//
//   Request request{new_request_id(), DestroyObjectParameters{42}};
//   auto json = serialize_request(request);   // then create_tarsel_ext_request(json)

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/attribute.hpp"
#include "marshaling/packet.hpp"

namespace velmora::codec::cert_store {

// Numbered in this order; a name the reader does not know is Unknown.
enum class AttributeType : std::uint8_t {
    CertificateCategory,
    CertificateType,
    CheckValue,
    Copyable,
    Destroyable,
    EndDate,
    Id,
    Issuer,
    Label,
    Modifiable,
    ObjectClass,
    Private,
    PublicKeyInfo,
    SerialNumber,
    StartDate,
    Subject,
    Token,
    Trusted,
    Value,
    Unknown,
};
inline constexpr std::size_t kAttributeTypeCount = 20;

enum class CertificateCategory : std::uint8_t { Unspecified, Unknown };
enum class CertificateType : std::uint8_t { X509PublicKeyCertificate, Unknown };
enum class ObjectClass : std::uint8_t { Certificate, Unknown };

[[nodiscard]] std::string_view name_of(AttributeType type) noexcept;
// Exact, case-sensitive; anything else is Unknown.
[[nodiscard]] AttributeType attribute_type_from_name(std::string_view name) noexcept;

// One attribute of a store object: its type and a value of the type's kind. Made only
// through the makers, which refuse a type whose value is of another kind.
class Attribute {
public:
    using Value = std::variant<std::monostate, bool, std::int64_t, std::string, std::vector<std::uint8_t>,
                               CertificateCategory, CertificateType, ObjectClass>;

    // CheckValue, Id, Issuer, PublicKeyInfo, SerialNumber, Subject, Value.
    [[nodiscard]] static std::optional<Attribute> bytes(AttributeType type, std::vector<std::uint8_t> value);
    // Copyable, Destroyable, Modifiable, Private, Token, Trusted.
    [[nodiscard]] static std::optional<Attribute> boolean(AttributeType type, bool value);
    // StartDate, EndDate: seconds since 1970-01-01T00:00:00 UTC.
    [[nodiscard]] static std::optional<Attribute> date(AttributeType type, std::int64_t seconds);
    [[nodiscard]] static Attribute label(std::string text);
    [[nodiscard]] static Attribute category(CertificateCategory value);
    [[nodiscard]] static Attribute certificate_type(CertificateType value);
    [[nodiscard]] static Attribute object_class(ObjectClass value);
    [[nodiscard]] static Attribute unknown();

    [[nodiscard]] AttributeType type() const noexcept { return type_; }
    [[nodiscard]] const Value& value() const noexcept { return value_; }
    friend bool operator==(const Attribute&, const Attribute&) = default;

private:
    Attribute(AttributeType type, Value value) : type_(type), value_(std::move(value)) {}
    AttributeType type_;
    Value value_;
};

struct CreateObjectParameters {
    std::vector<Attribute> attributes;
};
struct DestroyObjectParameters {
    std::uint64_t object_id = 0;
};
struct FindObjectsParameters {
    std::vector<Attribute> object_template;  // written as "template"
    std::optional<std::string> start_token;
    std::optional<std::int32_t> max_items;
};
struct GetAttributeValuesParameters {
    std::uint64_t object_id = 0;
    std::vector<AttributeType> attributes;
};
struct GetAllAttributeValuesParameters {
    std::uint64_t object_id = 0;
};
struct SetAttributeValuesParameters {
    std::uint64_t object_id = 0;
    std::vector<Attribute> attributes;
};
struct GetClientDataParameters {};
struct UnknownOperation {};

using RequestBody = std::variant<CreateObjectParameters, DestroyObjectParameters, FindObjectsParameters,
                                 GetAttributeValuesParameters, GetAllAttributeValuesParameters,
                                 SetAttributeValuesParameters, GetClientDataParameters, UnknownOperation>;

struct Request {
    std::optional<std::string> request_id;
    RequestBody body;
};

// A request's text and the identifier it carries; the answer must carry the same one.
struct ExtensionRequest {
    marshaling::Bytes text;
    std::string request_id;
};

// A version 4 UUID in its 36-character lowercase hyphenated form, from OpenSSL's
// generator; none when the generator fails.
[[nodiscard]] std::optional<std::string> new_request_id();

// {"type":"Label","value":"..."}; an Unknown attribute has the "type" key only.
void write_attribute(std::string& out, const Attribute& attribute);

// The compact text: keys in declaration order, every field written, absent values as
// null, strings escaped as little as JSON allows.
[[nodiscard]] marshaling::Bytes serialize_request(const Request& request);

// The version word 01 00 00 00, then the JSON text unchanged.
[[nodiscard]] marshaling::Bytes frame_extension_payload(marshaling::Bytes json);

// The provider's attribute kind of each type, by name (Unknown to Unknown); same order.
[[nodiscard]] std::vector<core::AttributeKind> to_provider_attribute_kinds(std::span<const AttributeType> types);

}  // namespace velmora::codec::cert_store
