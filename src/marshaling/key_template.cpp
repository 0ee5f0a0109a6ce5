/*
 * Builds the attribute template for EC and ML-DSA keys as one run of records, each a big-endian
 * type, a big-endian length and the value. Both public entry points pass a form to
 * encode_template, which walks the attributes in the caller's order, swaps the form's algorithm
 * attribute for a ModulusBits number, writes quorum values as vendor records and leaves the rest
 * to the caller's encoder. The access record follows the attributes, and the share-user record
 * comes last when a list was given. The first failure ends the work with an error, and no partial
 * template is returned. No state is kept between calls.
 */
#include "marshaling/key_template.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>

#include "marshaling/byte_order.hpp"
#include "marshaling/log_targets.hpp"
#include "platform/log.hpp"

namespace velmora::marshaling {

using K = MarshalingErrorKind;

namespace {
constexpr std::uint32_t kTypeModulusBits = 0x121;
constexpr std::uint32_t kTypeAccess = 0x171;
constexpr std::uint32_t kTypeVendor = 0x80000000;

// Copies the characters without a terminating zero, so a text's length in a record is its visible
// length.
Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The value of a custom error: a text and nothing to classify.
class EncodingFailure final : public core::VelmoraInnerError {
public:
    explicit EncodingFailure(std::string text) : text_(std::move(text)) {}
    [[nodiscard]] std::string display() const override { return text_; }
    [[nodiscard]] std::string debug() const override { return "EncodingFailure(\"" + text_ + "\")"; }
    [[nodiscard]] bool should_track_error_metric() const noexcept override { return false; }
    [[nodiscard]] bool is_retryable() const noexcept override { return false; }
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<EncodingFailure>(*this);
    }

private:
    std::string text_;
};

struct CurveRow {
    // Sized for the longest identifier in the table; shorter ones are padded with zeros, so `len`
    // tells how many bytes count. It covers tag, length byte and body: 06 08 plus eight bytes is
    // 10, 06 03 plus three is 5.
    std::array<std::uint8_t, 10> der;
    std::size_t len;
    std::uint32_t number;
};

// DER of each curve's object identifier and the number the HSM knows it by.
constexpr std::array<CurveRow, 7> kCurves = {{
    {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01}, 10, 409},  // prime192v1
    {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 10, 415},  // prime256v1
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A}, 7, 714},                     // secp256k1
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21}, 7, 713},                     // secp224r1
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 7, 715},                     // secp384r1
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 7, 716},                     // secp521r1
    {{0x06, 0x03, 0x2B, 0x65, 0x70}, 5, 1087},                                // Ed25519
}};

// Keeps the attribute's display text beside the cause, so the error names the attribute the caller
// passed even when a replacement was being encoded.
MarshalingError invalid_attribute(const core::Attribute& a, core::InnerErrorBox cause) {
    return MarshalingError::with_inner(K::InvalidAttribute, std::move(cause), a.display());
}

// Selects which attribute encode_template replaces; the other form's attribute gets no special
// handling and goes to the encoder as it stands.
enum class Form { Ec, Mldsa };

std::expected<secret_alloc::SecretVec, KeyTemplateError> encode_template(Form form, std::vector<core::Attribute> attributes,
                                                       std::optional<std::vector<std::uint16_t>> share_users,
                                                       const AttributeEncoder& encode) {
    using T = core::AttributeTag;
    secret_alloc::SecretVec out;
    for (const auto& a : attributes) {
        std::optional<core::Attribute> replaced;
        if (form == Form::Ec) {
            if (const auto* der = a.get<T::EcParams>()) {
                auto number = ec_curve_number(*der);
                if (!number) {
                    return std::unexpected(invalid_attribute(a, EncodingFailure("Unsupported EC curve in EcParams")));
                }
                // The curve number travels as a ModulusBits attribute through the same encoder as
                // the others: the prime256v1 identifier becomes ModulusBits 415.
                replaced = core::Attribute::of<T::ModulusBits>(*number);
            }
        } else if (const auto* alg = a.get<T::MldsaAlgorithm>()) {
            // The enumerator's numeric value itself goes into the template, so renumbering the
            // enum would change the encoded bytes.
            replaced = core::Attribute::of<T::ModulusBits>(static_cast<std::uint32_t>(*alg));
        }

        // Quorum values have no record type of their own here: they share the vendor type and are
        // told apart by a text prefix. The first is four big-endian bytes, so 2 gives "m_value:"
        // 00 00 00 02, a 12-byte value; the second is a single byte after "m_value2:", 10 bytes in
        // all.
        std::optional<Bytes> quorum_value;
        if (const auto* m = a.get<T::ManageKeyQuorumValue>()) {
            quorum_value = ascii("m_value:");
            append_be<std::uint32_t>(*quorum_value, *m);
        } else if (const auto* u = a.get<T::UseKeyQuorumValue>()) {
            quorum_value = ascii("m_value2:");
            quorum_value->push_back(*u);
        }
        if (quorum_value) {
            auto record = encode_attribute_bytes(kTypeVendor, *quorum_value);
            if (!record) return std::unexpected(invalid_attribute(a, EncodingFailure("value too long")));
            if (!out.extend_from_slice(*record)) return std::unexpected(MarshalingError(K::DataLengthTooLarge));
            // The record is already written; going on would encode the same attribute a second
            // time through the caller's encoder.
            continue;
        }
        // Any other record may hold a secret value: it stays in secret storage.
        auto record = encode(replaced ? *replaced : a);
        if (!record) return std::unexpected(invalid_attribute(a, std::move(record.error())));
        if (!out.extend_from_slice(record->as_slice())) return std::unexpected(MarshalingError(K::DataLengthTooLarge));
    }

    // Must run before the user list is encoded, since it is the step that refuses 255 users or
    // more.
    auto access_record = encode_access_record(share_users, kLogCommon);
    if (!access_record) return std::unexpected(std::move(access_record.error()));
    if (!out.extend_from_slice(*access_record)) return std::unexpected(MarshalingError(K::DataLengthTooLarge));

    // Tests for the presence of a list, not for users in it. An empty list yields the same access
    // value as no list, 1, but still adds a share-user record holding just its 8-byte prefix.
    if (share_users) {
        // With at most 254 ids left by the access check, the value is no longer than 8 + 2 * 254 =
        // 516 bytes.
        auto users = encode_vendor_attribute(encode_share_users_list(*share_users));
        if (!users) {
            platform::log(platform::LogLevel::err, kLogCommon,
                          "Failed to retrieve share user request buffer in bytes: {}", "value too long");
            return std::unexpected(MarshalingError(K::InvalidShareUserValue));
        }
        if (!out.extend_from_slice(*users)) return std::unexpected(MarshalingError(K::DataLengthTooLarge));
    }
    return out;
}

}  // namespace

std::optional<Bytes> encode_attribute_bytes(std::uint32_t type, std::span<const std::uint8_t> value) {
    // The length field has 32 bits; without this test the cast below would cut a longer size and
    // the record would declare fewer bytes than it holds.
    if (value.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    Bytes out;
    out.reserve(8 + value.size());
    append_be<std::uint32_t>(out, type);
    append_be<std::uint32_t>(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

std::optional<Bytes> encode_vendor_attribute(std::span<const std::uint8_t> value) {
    return encode_attribute_bytes(kTypeVendor, value);
}

// Writes the number as text, not as a byte: 4 becomes 34 0A, and the whole record is 00 00 01 71
// 00 00 00 02 34 0A.
Bytes encode_u8_text_attribute(std::uint8_t count) {
    Bytes text = ascii(std::to_string(count));
    text.push_back(0x0A);
    // Four bytes at most: the record always fits.
    return *encode_attribute_bytes(kTypeAccess, text);
}

std::expected<Bytes, KeyTemplateError> encode_access_record(const std::optional<std::vector<std::uint16_t>>& share_users,
                                                            std::string_view log_target) {
    if (!share_users) return encode_u8_text_attribute(1);
    // The count plus one is the value: 255 users would not fit it.
    if (share_users->size() >= std::numeric_limits<std::uint8_t>::max()) {
        platform::log(platform::LogLevel::err, log_target, "Failed to convert share users length to u8: {}",
                      "out of range integral type conversion attempted");
        return std::unexpected(MarshalingError(K::InvalidShareUserValue));
    }
    return encode_u8_text_attribute(static_cast<std::uint8_t>(share_users->size() + 1));
}

// Ids keep their order and duplicates stay. Users 5 and 258 give "users:" 00 00 00 05 01 02, 12
// bytes.
Bytes encode_share_users_list(std::span<const std::uint16_t> users) {
    Bytes v = ascii("users:");
    v.push_back(0);
    v.push_back(0);
    for (auto id : users) append_be<std::uint16_t>(v, id);
    return v;
}

std::optional<std::uint32_t> ec_curve_number(std::span<const std::uint8_t> der) {
    for (const auto& c : kCurves) {
        // Comparing sizes first keeps std::equal inside the table row and stops a prefix from
        // matching. The input must be the complete identifier with its tag and length bytes.
        if (der.size() == c.len && std::equal(der.begin(), der.end(), c.der.begin())) return c.number;
    }
    return std::nullopt;
}

std::expected<secret_alloc::SecretVec, KeyTemplateError> encode_ec_key_template(std::vector<core::Attribute> attributes,
                                                              std::optional<std::vector<std::uint16_t>> share_users,
                                                              const AttributeEncoder& encode) {
    // Both arguments are moved on, so the attribute values are not copied again on the way.
    return encode_template(Form::Ec, std::move(attributes), std::move(share_users), encode);
}

std::expected<secret_alloc::SecretVec, KeyTemplateError> encode_mldsa_key_template(std::vector<core::Attribute> attributes,
                                                                 std::optional<std::vector<std::uint16_t>> share_users,
                                                                 const AttributeEncoder& encode) {
    return encode_template(Form::Mldsa, std::move(attributes), std::move(share_users), encode);
}

}  // namespace velmora::marshaling
