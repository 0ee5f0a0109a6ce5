/*
 * Turns store requests into compact JSON bytes by appending to a single string, with no
 * intermediate document tree. serialize_request writes the envelope and visits the body variant;
 * the body's overload writes its operation name and parameters, passing attributes to
 * write_attribute, which visits the value variant in turn. The makers tie each attribute's type to
 * the kind of value it holds, and the writers rely on that instead of checking again. Two tables
 * indexed by the numeric value of AttributeType supply the wire names and the provider kinds, so
 * both must follow the enum's order. Nothing here keeps state between calls.
 */
#include "codec/cert_store_records.hpp"

#include <array>
#include <iterator>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "utils/base64.hpp"

namespace velmora::codec::cert_store {

namespace {

using core::AttributeKind;

// Indexed by the enum's value: Label is 8, so kTypeNames[8] must be "Label". A new type needs its
// entry at the same position here and in kProviderKinds. "Unknown" has to stay last, because
// name_of falls back to the last entry and the name lookup skips it.
constexpr std::array<std::string_view, kAttributeTypeCount> kTypeNames = {
    "CertificateCategory", "CertificateType", "CheckValue", "Copyable",      "Destroyable",
    "EndDate",             "Id",              "Issuer",     "Label",         "Modifiable",
    "ObjectClass",         "Private",         "PublicKeyInfo", "SerialNumber", "StartDate",
    "Subject",             "Token",           "Trusted",    "Value",         "Unknown",
};

// Same index as kTypeNames. A swapped pair still compiles and would silently ask the provider for
// the wrong attribute.
constexpr std::array<AttributeKind, kAttributeTypeCount> kProviderKinds = {
    AttributeKind::CertificateCategory, AttributeKind::CertificateType, AttributeKind::CheckValue,
    AttributeKind::Copyable,            AttributeKind::Destroyable,     AttributeKind::EndDate,
    AttributeKind::Id,                  AttributeKind::Issuer,          AttributeKind::Label,
    AttributeKind::Modifiable,          AttributeKind::ObjectClass,     AttributeKind::Private,
    AttributeKind::PublicKeyInfo,       AttributeKind::SerialNumber,    AttributeKind::StartDate,
    AttributeKind::Subject,             AttributeKind::Token,           AttributeKind::Trusted,
    AttributeKind::Value,               AttributeKind::Unknown,
};

// Gate for Attribute::bytes. ValueWriter chooses the JSON form from the stored value, not from the
// type, so a type wrongly listed here would go out as a base64 string.
bool holds_bytes(AttributeType t) {
    using T = AttributeType;
    return t == T::CheckValue || t == T::Id || t == T::Issuer || t == T::PublicKeyInfo || t == T::SerialNumber ||
           t == T::Subject || t == T::Value;
}
bool holds_boolean(AttributeType t) {
    using T = AttributeType;
    return t == T::Copyable || t == T::Destroyable || t == T::Modifiable || t == T::Private || t == T::Token ||
           t == T::Trusted;
}

// Appends a quoted JSON string. Only the quote, the backslash and control characters below 0x20
// are escaped; everything else, including each byte of a multi-byte UTF-8 character, is copied as
// it is.
void write_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char ch : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, pass the
        // test for values below 0x20 and be escaped as control characters.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20) {
                    fmt::format_to(std::back_inserter(out), "\\u00{:02x}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void write_optional_string(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        write_string(out, *text);
    } else {
        out.append("null");
    }
}

// Writes no comma; the caller places the separator between members.
void write_key(std::string& out, std::string_view key) {
    write_string(out, key);
    out.push_back(':');
}

void write_attributes(std::string& out, const std::vector<Attribute>& attributes) {
    out.push_back('[');
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_attribute(out, attributes[i]);
    }
    out.push_back(']');
}

// A bare decimal number, not a string, so the full unsigned 64-bit range is written digit for
// digit.
void write_object_id(std::string& out, std::uint64_t id) {
    write_key(out, "object_id");
    fmt::format_to(std::back_inserter(out), "{}", id);
}

// Writes the members of the "body" object without its braces, which serialize_request adds. A new
// alternative in RequestBody needs an overload here, or std::visit does not compile.
struct BodyWriter {
    std::string& out;

    // Stops right after the "parameters" key and its colon, so the calling overload must append
    // exactly one JSON value next.
    void operation(std::string_view name) {
        write_key(out, "operation");
        write_string(out, name);
        out.push_back(',');
        write_key(out, "parameters");
    }
    void operator()(const CreateObjectParameters& p) {
        operation("CreateObject");
        out.push_back('{');
        write_key(out, "attributes");
        write_attributes(out, p.attributes);
        out.push_back('}');
    }
    void operator()(const DestroyObjectParameters& p) {
        operation("DestroyObject");
        out.push_back('{');
        write_object_id(out, p.object_id);
        out.push_back('}');
    }
    void operator()(const FindObjectsParameters& p) {
        operation("FindObjects");
        out.push_back('{');
        write_key(out, "template");
        write_attributes(out, p.object_template);
        out.push_back(',');
        write_key(out, "start_token");
        write_optional_string(out, p.start_token);
        out.push_back(',');
        write_key(out, "max_items");
        // Tests presence, not the number: a limit of 0 is written as 0, and only an absent one as
        // null.
        if (p.max_items) {
            fmt::format_to(std::back_inserter(out), "{}", *p.max_items);
        } else {
            out.append("null");
        }
        out.push_back('}');
    }
    void operator()(const GetAttributeValuesParameters& p) {
        operation("GetAttributeValues");
        out.push_back('{');
        write_object_id(out, p.object_id);
        out.push_back(',');
        write_key(out, "attributes");
        out.push_back('[');
        for (std::size_t i = 0; i < p.attributes.size(); ++i) {
            if (i > 0) out.push_back(',');
            // Only names are sent here, not type and value objects: Label and Id give
            // ["Label","Id"].
            write_string(out, name_of(p.attributes[i]));
        }
        out.push_back(']');
        out.push_back('}');
    }
    void operator()(const GetAllAttributeValuesParameters& p) {
        operation("GetAllAttributeValues");
        out.push_back('{');
        write_object_id(out, p.object_id);
        out.push_back('}');
    }
    void operator()(const SetAttributeValuesParameters& p) {
        operation("SetAttributeValues");
        out.push_back('{');
        write_object_id(out, p.object_id);
        out.push_back(',');
        write_key(out, "attributes");
        write_attributes(out, p.attributes);
        out.push_back('}');
    }
    void operator()(const GetClientDataParameters&) {
        operation("GetClientData");
        out.append("null");
    }
    // No parameters at all, not even the key.
    void operator()(const UnknownOperation&) {
        write_key(out, "operation");
        write_string(out, "Unknown");
    }
};

struct ValueWriter {
    std::string& out;
    // Never reached through write_attribute: only Attribute::unknown() stores monostate, and that
    // type is written without a "value" key.
    void operator()(std::monostate) {}
    void operator()(bool v) { out.append(v ? "true" : "false"); }
    void operator()(std::int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
    void operator()(const std::string& v) { write_string(out, v); }
    // JSON has no byte type, so binary values travel as base64 text.
    void operator()(const std::vector<std::uint8_t>& v) { write_string(out, utils::base64_encode(v)); }
    void operator()(CertificateCategory v) {
        write_string(out, v == CertificateCategory::Unspecified ? "Unspecified" : "Unknown");
    }
    void operator()(CertificateType v) {
        write_string(out, v == CertificateType::X509PublicKeyCertificate ? "X509PublicKeyCertificate" : "Unknown");
    }
    void operator()(ObjectClass v) { write_string(out, v == ObjectClass::Certificate ? "Certificate" : "Unknown"); }
};

}  // namespace

std::string_view name_of(AttributeType type) noexcept {
    const auto i = static_cast<std::size_t>(type);
    // The bound check covers a number cast to the enum from outside its range, which reads as
    // "Unknown" instead of indexing past the table.
    return i < kTypeNames.size() ? kTypeNames[i] : kTypeNames.back();
}

AttributeType attribute_type_from_name(std::string_view name) noexcept {
    // Stops before the last entry; "Unknown" itself falls through to the same result as an
    // unrecognised name.
    for (std::size_t i = 0; i + 1 < kTypeNames.size(); ++i) {
        if (kTypeNames[i] == name) return static_cast<AttributeType>(i);
    }
    return AttributeType::Unknown;
}

std::optional<Attribute> Attribute::bytes(AttributeType type, std::vector<std::uint8_t> value) {
    if (!holds_bytes(type)) return std::nullopt;
    return Attribute(type, std::move(value));
}
std::optional<Attribute> Attribute::boolean(AttributeType type, bool value) {
    if (!holds_boolean(type)) return std::nullopt;
    return Attribute(type, value);
}
// Only the type is checked; any signed value is accepted, so dates before 1970 are negative
// numbers.
std::optional<Attribute> Attribute::date(AttributeType type, std::int64_t seconds) {
    if (type != AttributeType::StartDate && type != AttributeType::EndDate) return std::nullopt;
    return Attribute(type, seconds);
}
Attribute Attribute::label(std::string text) { return Attribute(AttributeType::Label, std::move(text)); }
Attribute Attribute::category(CertificateCategory value) { return Attribute(AttributeType::CertificateCategory, value); }
Attribute Attribute::certificate_type(CertificateType value) { return Attribute(AttributeType::CertificateType, value); }
Attribute Attribute::object_class(ObjectClass value) { return Attribute(AttributeType::ObjectClass, value); }
Attribute Attribute::unknown() { return Attribute(AttributeType::Unknown, std::monostate{}); }

std::optional<std::string> new_request_id() {
    std::array<std::uint8_t, 16> b{};
    // RAND_bytes reports success only as 1. On any other result the buffer must not be used, since
    // the identifier is what matches an answer to its request.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return std::nullopt;
    // Fixes the version and variant bits and leaves the other 122 random: 0xAB in byte 6 becomes
    // 0x4B, and 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
        // hyphens, the 36 reserved above.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        fmt::format_to(std::back_inserter(out), "{:02x}", b[i]);
    }
    return out;
}

void write_attribute(std::string& out, const Attribute& attribute) {
    out.push_back('{');
    write_key(out, "type");
    write_string(out, name_of(attribute.type()));
    if (attribute.type() != AttributeType::Unknown) {
        out.push_back(',');
        write_key(out, "value");
        std::visit(ValueWriter{out}, attribute.value());
    }
    out.push_back('}');
}

// Destroying object 42 gives
// {"request_id":"...","body":{"operation":"DestroyObject","parameters":{"object_id":42}}}. An
// absent identifier is written as null, not left out.
marshaling::Bytes serialize_request(const Request& request) {
    std::string out;
    out.reserve(128);
    out.push_back('{');
    write_key(out, "request_id");
    write_optional_string(out, request.request_id);
    out.push_back(',');
    write_key(out, "body");
    out.push_back('{');
    std::visit(BodyWriter{out}, request.body);
    out.push_back('}');
    out.push_back('}');
    return marshaling::Bytes(out.begin(), out.end());
}

marshaling::Bytes frame_extension_payload(marshaling::Bytes json) {
    marshaling::Bytes payload;
    // The extra 4 is the version word; keep it in step with the bytes inserted below. Empty JSON
    // yields just those four bytes.
    payload.reserve(json.size() + 4);
    payload.insert(payload.end(), {0x01, 0x00, 0x00, 0x00});
    payload.insert(payload.end(), json.begin(), json.end());
    return payload;
}

// Yields one kind per input type, duplicates included, so results can be paired with the input by
// position.
std::vector<core::AttributeKind> to_provider_attribute_kinds(std::span<const AttributeType> types) {
    std::vector<core::AttributeKind> out;
    out.reserve(types.size());
    for (const AttributeType t : types) {
        const auto i = static_cast<std::size_t>(t);
        out.push_back(i < kProviderKinds.size() ? kProviderKinds[i] : AttributeKind::Unknown);
    }
    return out;
}

}  // namespace velmora::codec::cert_store
