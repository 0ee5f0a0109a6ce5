/*
 * Reads and writes single attributes of an HSM object, and turns the bytes of a reply into typed
 * attributes. A read picks a type number and a buffer size, builds the request, checks the reply
 * at two levels of status, and hands back the raw value for decode_attribute_value or, for a
 * sub-template, parse_attribute_list. A write first finds the type number, then encodes the value,
 * then builds a request in secret storage. The two directions use different encodings: numbers are
 * read as decimal text but written as big-endian binary with a zero byte after them. Failures come
 * back as std::expected errors, and the functions share no mutable state.
 */
#include "codec/attribute_commands.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "codec/response_checks.hpp"
#include "core/attribute_values.hpp"
#include "core/error_payload.hpp"
#include "marshaling/byte_order.hpp"
#include "marshaling/request_builder.hpp"
#include "marshaling/requests/object_requests.hpp"
#include "platform/log.hpp"
#include "utils/conversion.hpp"
#include "utils/format.hpp"

namespace velmora::codec {

namespace {

using core::Attribute;
using platform::LogLevel;
using T = core::AttributeTag;
using VK = AttributeValueErrorKind;

// Size of the fixed part before the first list entry; the entry count sits at offset 4 within it.
constexpr std::size_t kListHeaderSize = 12;
// Two big-endian 32-bit words, the type and then the value length. The value follows directly,
// without padding.
constexpr std::size_t kEntryHeaderSize = 8;
// Counted in bytes of the UTF-8 text, not in characters.
constexpr std::size_t kMaxLabelLength = 127;
// Both quorum attributes share this number for setting, so the number alone cannot tell which of
// the two is meant.
constexpr std::uint32_t kTypeQuorumSet = 0xF000000D;

namespace get_attribute_request {
using Kind = GetAttributeRequestErrorKind;
// One row for each error kind, in the order of the enum. The static_assert below stops the build
// when the two orders drift apart, which would pair a kind with another kind's text.
constexpr core::Row kRows[] = {
    VELMORA_ROW(InternalError, "Internal error when creating request: {}", Payload, Payload),
    VELMORA_ROW(UnhandledReturnCode, "Unhandled return code received from ark1_api. Code: {:08X?}.", Yes, No),
    VELMORA_ROW(UnsupportedAttribute, "Provider does not support Attribute: {:n}", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace get_attribute_request

// The common end of both read paths: the callers choose the type number and how much room the
// reply's value gets, and this builds the request and translates builder errors.
std::expected<marshaling::HsmRequest, GetAttributeRequestError> get_attribute(std::uint32_t session_handle,
                                                                              std::uint64_t handle, std::uint32_t type,
                                                                              std::uint32_t buffer_length) {
    using K = GetAttributeRequestErrorKind;
    auto r = marshaling::invoke_request_builder([&](marshaling::AssembledRequest& out) {
        return marshaling::build_get_attribute_request({.session_handle = session_handle,
                                                        .handle = handle,
                                                        .attribute_type = type,
                                                        .with_value_area = true,
                                                        .value_length = buffer_length},
                                                       out);
    });
    if (!r) {
        platform::log(LogLevel::err, kAttributeLogTarget, "HsmRequestFfiError: {}", r.error().debug());
        // An unhandled return code is reported by its number alone. Other builder errors are moved
        // in whole as the cause, so r.error() must not be used after that.
        if (r.error().kind() == marshaling::MarshalingErrorKind::FfiUnhandledRc) {
            return std::unexpected(GetAttributeRequestError(K::UnhandledReturnCode, core::payload(r.error().code())));
        }
        return std::unexpected(GetAttributeRequestError(K::InternalError, {core::Field::cause(std::move(r.error()))}));
    }
    return std::move(*r);
}

// ---------------------------------------------------------------- text values

AttributeValueError conversion(std::string message) {
    return AttributeValueError(VK::InvalidString, core::payload(std::move(message)));
}

// The text without one trailing line feed or NUL (the two terminated forms).
std::span<const std::uint8_t> without_terminator(std::span<const std::uint8_t> v) {
    // Removes one terminator at most: "12" with a line feed and then a NUL keeps the line feed,
    // and number_from_text then rejects it as an invalid digit.
    if (!v.empty() && (v.back() == '\n' || v.back() == 0)) return v.first(v.size() - 1);
    return v;
}

// Decimal digits with an optional leading plus sign, no larger than `max`.
std::expected<std::uint64_t, AttributeValueError> number_from_text(std::span<const std::uint8_t> raw,
                                                                   std::uint64_t max) {
    const auto v = without_terminator(raw);
    // Tested after trimming, so a lone line feed counts as missing data and not as a bad digit. It
    // also makes s.front() below valid.
    if (v.empty()) return std::unexpected(AttributeValueError(VK::DataWrongSize));
    auto text = utils::utf8_from_bytes(v);
    if (!text) return std::unexpected(conversion("invalid utf-8 sequence"));
    std::string_view s = *text;
    // from_chars accepts no plus sign, so one is removed here. A second one, as in "++5", is left
    // for from_chars to refuse, as is a minus sign.
    if (s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::unexpected(conversion("invalid digit found in string"));
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Success needs all three: a number was parsed, nothing follows it, and it fits the caller's
    // limit. "12x" parses as 12 but stops before the end.
    if (ec == std::errc() && end == s.data() + s.size() && n <= max) return n;
    // Two ways to be too large: beyond 64 bits, or fully parsed but above `max`, such as "300"
    // with a limit of 255.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && end == s.data() + s.size())) {
        return std::unexpected(conversion("number too large to fit in target type"));
    }
    return std::unexpected(conversion("invalid digit found in string"));
}

// Class and key-type numbers arrive as 1 to 11 bytes.
std::expected<std::uint32_t, AttributeValueError> id_from_text(std::span<const std::uint8_t> v) {
    // The largest 32-bit number, 4294967295, has 10 digits, which leaves one byte for a plus sign
    // or a terminator. The length is checked before the terminator is removed.
    if (v.empty() || v.size() > 11) return std::unexpected(AttributeValueError(VK::DataWrongSize));
    auto n = number_from_text(v, std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::unexpected(std::move(n.error()));
    // The limit passed above makes this narrowing lossless.
    return static_cast<std::uint32_t>(*n);
}

bool is_bool_kind(T tag) {
    // Decided by the type of value the tag stores, so a new boolean attribute is covered without a
    // change here. Copyable is held back and ends as unsupported in decode_attribute_value.
    return core::attribute_detail::kValueIndex[static_cast<std::size_t>(tag)] == core::attribute_detail::kBool &&
           tag != T::Copyable;
}

// The tag is a template argument, so a value of the wrong type for its attribute does not compile.
template <T Tag>
Attribute of(core::AttributeValueOf<Tag> v) {
    return Attribute::of<Tag>(std::move(v));
}

// The value and one zero byte, in secret storage (the value may be key material).
std::expected<TemplateBytes, SetAttributeRequestError> with_nul(const Attribute& a, std::span<const std::uint8_t> v) {
    // Room for the terminator is reserved up front, so adding it needs no more space than was
    // asked for.
    auto out = TemplateBytes::with_capacity(v.size() + 1);
    // The size reported on failure is that of the value without the zero byte.
    if (!out.extend_from_slice(v) || !out.push_back(0)) {
        return std::unexpected(SetAttributeRequestError(SetAttributeRequestErrorKind::AttributeValueTooLarge,
                                                        {core::Field::attribute(a), core::Field::number(v.size())}));
    }
    return out;
}

}  // namespace

std::span<const core::Row> GetAttributeRequestError::table() noexcept { return get_attribute_request::kRows; }

std::string GetAttributeResponse::debug() const {
    return fmt::format("GetAttributeResponse {{ header: {}, ulAttrLen: {} }}", header.debug(), ulAttrLen);
}

std::expected<marshaling::HsmRequest, GetAttributeRequestError> create_get_attribute_request(
    std::uint32_t session_handle, std::uint64_t object_handle, const core::Attribute& attribute) {
    const auto type = core::attribute_hsm_code(attribute.tag());
    const auto size = core::attribute_read_size(attribute.tag());
    // The template attributes are refused here whatever the tables say about them. They go through
    // create_get_sub_template_request, where the caller supplies the buffer length.
    if (!type || !size || attribute.tag() == T::WrapTemplate || attribute.tag() == T::UnwrapTemplate) {
        return std::unexpected(GetAttributeRequestError(GetAttributeRequestErrorKind::UnsupportedAttribute,
                                                        {core::Field::attribute(attribute)}));
    }
    return get_attribute(session_handle, object_handle, *type, *size);
}

std::expected<marshaling::HsmRequest, GetAttributeRequestError> create_get_sub_template_request(
    std::uint32_t session_handle, std::uint64_t object_handle, SubTemplateKind kind, std::uint32_t buffer_length) {
    // The enum value is a distance below kTypeUnwrapTemplate: 0 selects that number itself and 1
    // the one before it. Renumbering SubTemplateKind would therefore change the type that is sent.
    const std::uint32_t type = kTypeUnwrapTemplate - static_cast<std::uint32_t>(kind);
    return get_attribute(session_handle, object_handle, type, buffer_length);
}

std::expected<std::pair<GetAttributeResponse, std::span<const std::uint8_t>>, GetAttributeResponseError>
verify_attribute_response(std::span<const std::uint8_t> payload, std::uint32_t status) {
    using K = GetAttributeResponseErrorKind;
    // The transport status comes first, since the payload is worth parsing only when the firmware
    // reports success. InvalidLength gets its own kind so that a caller can tell a short buffer
    // from other firmware errors.
    if (auto mapped = core::map_firmware_error(status); !mapped) {
        if (mapped.error().kind() == core::FirmwareErrorKind::InvalidLength) {
            return std::unexpected(GetAttributeResponseError(K::DataBufferTooSmall));
        }
        return std::unexpected(GetAttributeResponseError(K::FirmwareError, core::payload(std::move(mapped.error()))));
    }
    platform::log(LogLevel::trace, kAttributeLogTarget, "Successfully verified attribute response packet. Payload length: {}",
                  payload.size());
    // Guarantees that the subspan at the end starts within the payload.
    if (payload.size() < kGetAttributeResponseSize) {
        return std::unexpected(GetAttributeResponseError(
            K::HeaderMalformed, core::payload(fmt::format("Response is {} bytes, but expected at least {} bytes.",
                                                          payload.size(), kGetAttributeResponseSize))));
    }
    utils::ByteCursor cursor(payload);
    auto header = marshaling::read_response_header(cursor);
    auto len = cursor.read_u32_be();
    // Both reads are attempted before either is checked; when both fail, the header's error is the
    // one reported.
    if (!header || !len) {
        const std::string reason = header ? len.error().display() : header.error().display();
        return std::unexpected(GetAttributeResponseError(
            K::HeaderMalformed, core::payload(fmt::format("Failed to create header from slice due to {}", reason))));
    }
    const GetAttributeResponse record{*header, *len};
    if (platform::log_enabled(LogLevel::trace)) {
        platform::log(LogLevel::trace, kAttributeLogTarget, "Got header from response {}", record.debug());
    }
    // A second status, inside the payload: the firmware may have delivered the command while the
    // operation itself failed.
    if (record.header.ulResponseCode != 0) {
        return std::unexpected(GetAttributeResponseError(
            K::HsmOperationFailed, core::payload(static_cast<std::int32_t>(record.header.ulResponseCode))));
    }
    // The span points into `payload`, so it is valid only as long as the caller keeps those bytes.
    return std::pair{record, payload.subspan(kGetAttributeResponseSize)};
}

std::expected<secret_alloc::SecretVec, GetAttributeResponseError> process_get_attribute_response(
    marshaling::SecretHsmResponse response) {
    auto verified = verify_attribute_response(response.payload.as_slice(), response.header.status);
    if (!verified) return std::unexpected(std::move(verified.error()));
    const std::uint32_t len = verified->first.ulAttrLen;
    platform::log(LogLevel::trace, kAttributeLogTarget, "Attribute length = {}", len);
    const auto rest = verified->second;
    // Bytes beyond the stated length are ignored, but missing ones are an error: a length of 4
    // with 10 bytes left returns the first 4, and with 3 left it fails.
    if (rest.size() < len) {
        return std::unexpected(GetAttributeResponseError(GetAttributeResponseErrorKind::ResponseLengthMismatch,
                                                         core::payload(std::uint64_t{len}, rest.size())));
    }
    // A copy is needed because `rest` points into `response`, which is destroyed on return. The
    // copy stays in secret storage, as the value may be key material.
    return secret_alloc::SecretVec::copy_of(rest.first(len));
}

// Walks a header followed by `n` entries. A broken layout or an unknown type fails the whole list,
// while a value that cannot be decoded becomes an error in its own slot and the walk goes on.
std::expected<std::vector<AttributeResult>, AttributeListError> parse_attribute_list(std::span<const std::uint8_t> value) {
    using K = AttributeListErrorKind;
    auto malformed = [](std::string m) { return AttributeListError(K::DataMalformed, core::payload(std::move(m))); };
    if (value.size() < kListHeaderSize) {
        return std::unexpected(malformed(fmt::format("Expected {} bytes for Ark1AttributeList, but got {} from the HSM",
                                                     kListHeaderSize, value.size())));
    }
    const std::span<const std::uint8_t> bytes = value;
    // The other words of the header are not examined.
    const std::uint32_t n = marshaling::get_be<std::uint32_t>(bytes, 4);
    platform::log(LogLevel::trace, kAttributeLogTarget, "num_attributes = {}", n);
    std::vector<AttributeResult> out;
    std::size_t off = kListHeaderSize;
    for (std::uint32_t i = 0; i < n; ++i) {
        // `off` never passes the end: the header check covers its start, and each later step is
        // checked before it is added. The subtraction therefore cannot wrap.
        const std::size_t left = bytes.size() - off;
        if (left < kEntryHeaderSize) {
            return std::unexpected(malformed(fmt::format(
                "Wanted to consume {} bytes to get attribute header, but was only {} bytes left.", kEntryHeaderSize, left)));
        }
        const std::uint32_t type = marshaling::get_be<std::uint32_t>(bytes, off);
        const std::uint32_t len = marshaling::get_be<std::uint32_t>(bytes, off + 4);
        platform::log(LogLevel::trace, kAttributeLogTarget, "Attribute header = Ark1Attribute {{ type: {}, length: {} }}", type,
                      len);
        off += kEntryHeaderSize;
        // Compares with what is left instead of adding `len` to `off`, so a huge length cannot
        // overflow the sum.
        if (len > bytes.size() - off) {
            return std::unexpected(malformed(fmt::format(
                "Wanted to consume {} bytes to get attribute value, but were only {} bytes left.", len, bytes.size() - off)));
        }
        const auto v = bytes.subspan(off, len);
        off += len;
        const auto kind = attribute_kind_from_type_number(type);
        // The length was already consumed, yet the walk still stops here: no attribute kind means
        // no way to decode the value.
        if (!kind) return std::unexpected(AttributeListError(K::UnexpectedHsmAttribute, core::payload(type)));
        out.push_back(decode_template_attribute_value(*kind, v));
    }
    // The entries must fill the value exactly. With a count of 1 and a 2-byte value, 12 + 8 + 2 =
    // 22 bytes are expected, and a 24-byte input fails with 2 left over.
    if (off != bytes.size()) {
        return std::unexpected(
            malformed(fmt::format("After processing results, {} bytes were not consumed.", bytes.size() - off)));
    }
    return out;
}

// Uses the tag of `kind` to choose the format; any value it holds plays no part, though the
// attribute is quoted in the unsupported error.
AttributeResult decode_attribute_value(const core::Attribute& kind, std::span<const std::uint8_t> v) {
    const T tag = kind.tag();
    switch (tag) {
        case T::ObjectClass: {
            auto n = id_from_text(v);
            if (!n) return std::unexpected(std::move(n.error()));
            auto cls = object_class_from_id(*n);
            if (!cls) return std::unexpected(AttributeValueError(VK::ObjectClass, core::payload(std::move(cls.error()))));
            return of<T::ObjectClass>(*cls);
        }
        case T::KeyType: {
            auto n = id_from_text(v);
            if (!n) return std::unexpected(std::move(n.error()));
            auto kt = key_type_from_id(*n);
            if (!kt) return std::unexpected(AttributeValueError(VK::KeyType, core::payload(std::move(kt.error()))));
            return of<T::KeyType>(*kt);
        }
        case T::MldsaAlgorithm: {
            // The limit of 0xFF makes the cast below lossless. Without it, 257 would wrap to 1 and
            // might pass as a valid algorithm.
            auto n = number_from_text(v, 0xFF);
            if (!n) return std::unexpected(std::move(n.error()));
            const auto alg = core::mldsa_algorithm_from(static_cast<std::uint8_t>(*n));
            if (!alg) return std::unexpected(conversion(fmt::format("Invalid security level for MLDSA: {}", *n)));
            return of<T::MldsaAlgorithm>(*alg);
        }
        case T::ManageKeyQuorumValue:
        case T::UseKeyQuorumValue: {
            auto n = number_from_text(v, 0xFF);
            if (!n) return std::unexpected(std::move(n.error()));
            // The tag is known only at run time but of<> needs it at compile time, hence the two
            // branches for the same conversion.
            return tag == T::ManageKeyQuorumValue ? of<T::ManageKeyQuorumValue>(static_cast<std::uint8_t>(*n))
                                                  : of<T::UseKeyQuorumValue>(static_cast<std::uint8_t>(*n));
        }
        case T::ModulusBits: {
            auto n = number_from_text(v, std::numeric_limits<std::uint32_t>::max());
            if (!n) return std::unexpected(std::move(n.error()));
            return of<T::ModulusBits>(static_cast<std::uint32_t>(*n));
        }
        case T::Size: {
            auto n = number_from_text(v, std::numeric_limits<std::uint64_t>::max());
            if (!n) return std::unexpected(std::move(n.error()));
            return of<T::Size>(*n);
        }
        // Binary values are taken byte for byte. A final 0x0A or zero is data here, so the
        // terminator rule for numbers must not be applied.
        case T::EcParams: return of<T::EcParams>(Bytes(v.begin(), v.end()));
        case T::EcPoint: return of<T::EcPoint>(Bytes(v.begin(), v.end()));
        case T::CheckValue: return of<T::CheckValue>(Bytes(v.begin(), v.end()));
        case T::Value: return of<T::Value>(core::SecretBytes(v));
        case T::Id: {
            // Trailing zeros count as padding: 01 02 00 00 becomes 01 02.
            const auto trimmed = utils::trim_trailing_zeros(v);
            return of<T::Id>(Bytes(trimmed.begin(), trimmed.end()));
        }
        case T::Label: {
            auto text = utils::utf8_from_bytes(v);
            if (!text) return std::unexpected(conversion("invalid utf-8 sequence"));
            return of<T::Label>(std::move(*text));
        }
        case T::Modulus:
        case T::PublicExponent:
            // The result of make is dereferenced without a check, so a tag may join this group
            // only if it stores a big unsigned integer. The same holds for the secret components
            // below and their type.
            return *Attribute::make(tag, Attribute::Value(core::BigEndianUnsignedBigInteger(v)));
        case T::Coefficient:
        case T::Exponent1:
        case T::Exponent2:
        case T::Prime1:
        case T::Prime2:
        case T::PrivateExponent: {
            // Private components: big-endian without leading zero bytes, in secret memory.
            std::size_t lead = 0;
            while (lead < v.size() && v[lead] == 0) ++lead;
            return *Attribute::make(tag, Attribute::Value(core::SecretBytes(v.subspan(lead))));
        }
        default: break;
    }
    // Reached only by tags without a case above, so a boolean attribute needs no case of its own.
    if (is_bool_kind(tag)) {
        // One digit and nothing after it.
        if (v.size() != 1) return std::unexpected(AttributeValueError(VK::DataWrongSize));
        // The digit is a character: the byte 0x01 is refused and quoted in the error.
        if (v[0] != '0' && v[0] != '1') return std::unexpected(AttributeValueError(VK::InvalidBoolean, core::payload(v[0])));
        // The alternative is named by index so that the bool lands in the boolean slot and is not
        // converted to another type.
        return *Attribute::make(tag, Attribute::Value(std::in_place_index<core::attribute_detail::kBool>, v[0] == '1'));
    }
    return std::unexpected(AttributeValueError(VK::UnsupportedAttribute, {core::Field::attribute(kind)}));
}

AttributeResult decode_template_attribute_value(const core::Attribute& kind, std::span<const std::uint8_t> v) {
    // Inside a list a boolean may carry a terminator, which the strict one-byte rule would refuse:
    // "1" plus a line feed is cut to "1". Any other second byte is passed on and fails as a wrong
    // size. Numbers need no help, as number_from_text trims them itself.
    const bool terminated = is_bool_kind(kind.tag()) && v.size() == 2 && (v[1] == '\n' || v[1] == 0);
    return decode_attribute_value(kind, terminated ? v.first(1) : v);
}

// The type number to use when setting, which need not equal the one used for reading: a few tags
// are overridden, some are refused, and the rest fall through to the shared table.
std::optional<std::uint32_t> set_attribute_type_number(core::AttributeTag tag) noexcept {
    switch (tag) {
        case T::CertificateType:
        case T::CertificateCategory:
        case T::Copyable:
        case T::StartDate:
        case T::EndDate:
        case T::Issuer:
        case T::PublicKeyInfo:
        case T::SerialNumber:
        case T::Subject:
        case T::MldsaAlgorithm: return std::nullopt;
        case T::SignRecover: return 0x109;
        case T::VerifyRecover: return 0x10B;
        case T::ManageKeyQuorumValue:
        case T::UseKeyQuorumValue: return kTypeQuorumSet;
        default: return core::attribute_hsm_code(tag);
    }
}

// Encodes by tag where the format is special, and otherwise by the type of the stored value. A new
// attribute with a plain boolean or byte value therefore works without a case.
std::expected<TemplateBytes, SetAttributeRequestError> set_attribute_value(const core::Attribute& a) {
    using K = SetAttributeRequestErrorKind;
    const auto& v = a.value();
    // The width follows the argument's type, so casts at the call sites decide the size sent. A
    // 32-bit 2048 becomes 00 00 08 00 and then 00, five bytes in all.
    auto be_with_nul = [](auto n) {
        Bytes out;
        marshaling::append_be(out, n);
        out.push_back(0);
        return TemplateBytes::from_vec(std::move(out));
    };
    switch (a.tag()) {
        case T::ObjectClass: {
            // Not every object class has a number, so this can fail even for a well-formed
            // attribute.
            const auto id = core::to_object_class_id(*a.get<T::ObjectClass>());
            if (!id) return std::unexpected(SetAttributeRequestError(K::UnsupportedObjectClass, core::payload(*a.get<T::ObjectClass>())));
            return be_with_nul(static_cast<std::uint32_t>(*id));
        }
        case T::KeyType: return be_with_nul(key_type_number(*a.get<T::KeyType>()));
        case T::ModulusBits: return be_with_nul(*a.get<T::ModulusBits>());
        case T::Size: return be_with_nul(*a.get<T::Size>());
        case T::Label: {
            const auto& s = *a.get<T::Label>();
            // Tested before the length, so a label that breaks both rules is reported for its NUL.
            if (s.find('\0') != std::string::npos) return std::unexpected(SetAttributeRequestError(K::NullInLabel));
            // 127 bytes pass and 128 do not; the terminator is not counted.
            if (s.size() > kMaxLabelLength) {
                return std::unexpected(SetAttributeRequestError(K::AttributeValueTooLarge,
                                                                {core::Field::attribute(a), core::Field::number(s.size())}));
            }
            return TemplateBytes::from_string(std::string(s));
        }
        case T::WrapTemplate:
        case T::UnwrapTemplate: {
            // std::get throws if the stored value is not a template, so this relies on an
            // attribute's tag and value type agreeing.
            auto nested = encode_sub_template_attributes(std::get<Attribute::Template>(v));
            if (!nested) {
                return std::unexpected(SetAttributeRequestError(K::SubtemplateAttributeError, core::payload(nested.error())));
            }
            return std::move(*nested);
        }
        case T::ManageKeyQuorumValue:
        case T::UseKeyQuorumValue:
            // These have a type number but no value encoding, so create_set_attribute_request gets
            // past the type lookup and stops here.
            return std::unexpected(SetAttributeRequestError(K::UnsupportedAttribute, {core::Field::attribute(a)}));
        default: break;
    }
    if (const auto* b = std::get_if<bool>(&v)) {
        // Written as a character and a zero byte: true is 0x31 0x00.
        return TemplateBytes::from_vec({static_cast<std::uint8_t>(*b ? '1' : '0'), 0});
    }
    if (const auto* bytes = std::get_if<Attribute::Bytes>(&v)) return with_nul(a, *bytes);
    if (const auto* n = std::get_if<core::BigEndianUnsignedBigInteger>(&v)) return with_nul(a, n->bytes());
    if (const auto* secret = std::get_if<core::SecretBytes>(&v)) return with_nul(a, secret->bytes());
    // Value types without an encoding above end here as an error, not as an empty value.
    return std::unexpected(SetAttributeRequestError(K::UnsupportedAttribute, {core::Field::attribute(a)}));
}

std::expected<marshaling::SecretHsmRequest, SetAttributeRequestError> create_set_attribute_request(
    std::uint32_t session_handle, std::uint64_t object_handle, core::Attribute attribute) {
    using K = SetAttributeRequestErrorKind;
    // Looked up before the value is encoded, so an attribute that cannot be set costs no copy of
    // its value.
    const auto type = set_attribute_type_number(attribute.tag());
    if (!type) return std::unexpected(SetAttributeRequestError(K::UnsupportedAttribute, {core::Field::attribute(attribute)}));
    platform::log(LogLevel::debug, kAttributeLogTarget, "ARK1 attribute type is {}", *type);
    auto value = set_attribute_value(attribute);
    if (!value) return std::unexpected(std::move(value.error()));
    // Keeps the value length within 32 bits before it reaches the request builder.
    if (value->size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(SetAttributeRequestError(
            K::AttributeValueTooLarge, {core::Field::attribute(attribute), core::Field::number(value->size())}));
    }
    // The builder gets a view of `value`, which must stay alive until this call returns. The
    // secret variant is used because the request contains the value, which may be a key.
    auto r = marshaling::invoke_secret_request_builder([&](marshaling::AssembledRequest& out) {
        return marshaling::build_set_attribute_request(
            {.session_handle = session_handle, .handle = object_handle, .attribute_type = *type, .value = value->as_slice()},
            out);
    });
    // Unlike the read path, this gives an unhandled return code no kind of its own; it is found in
    // the cause.
    if (!r) return std::unexpected(SetAttributeRequestError(K::InternalError, {core::Field::cause(std::move(r.error()))}));
    platform::log(LogLevel::trace, kAttributeLogTarget, "Created request for SetAttribute");
    return std::move(*r);
}

// A set reply is judged by its status alone, as no value comes back; the name is passed along to
// identify the command.
std::expected<void, core::FirmwareError> process_set_attribute_response(const marshaling::HsmResponse& response) {
    return process_named_status_response(response, "set attribute");
}

}  // namespace velmora::codec
