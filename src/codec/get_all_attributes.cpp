/*
 * Asks an HSM for all attributes of an object and turns the answer into typed entries, or into a
 * size when the answer carries one instead. Records are read one after another from a shared
 * cursor, so each has to consume exactly its own bytes or the next is read from the wrong place.
 * The modulus and modulus-bits records mean different things for different key types, so they are
 * held back until all records are read and then completed by key type. Malformed input ends the
 * whole decoding with an error, while records that are merely unknown are counted as not converted
 * or kept as an entry without a value.
 */
#include "codec/get_all_attributes.hpp"

#include <limits>

#include "codec/attribute_encoding.hpp"
#include "codec/response_checks.hpp"
#include "core/error_payload.hpp"
#include "marshaling/byte_order.hpp"
#include "marshaling/request_builder.hpp"
#include "marshaling/requests/object_requests.hpp"
#include "platform/log.hpp"
#include "utils/format.hpp"

namespace velmora::codec {

namespace {

using core::Attribute;
using platform::LogLevel;
using utils::ConversionError;
using T = core::AttributeTag;

constexpr std::uint32_t kResultSizeCode = 183;

template <class V>
using Read = std::expected<V, ConversionError>;

// Strict: a byte of 2 is an error and does not count as true.
Read<bool> flag(std::uint8_t b) {
    if (b == 0) return false;
    if (b == 1) return true;
    return std::unexpected(ConversionError::int_conversion_error());
}

// What one record gives.
struct Record {
    // Entry goes to the result as it is, Dropped is only counted, and Modulus and ModulusBits wait
    // for the key type. A default-made record is Dropped.
    enum class Kind : std::uint8_t { Entry, Dropped, Modulus, ModulusBits } kind = Kind::Dropped;
    std::optional<AllAttributesEntry> entry;
    Bytes modulus;
    std::uint32_t bits = 0;
};

Record entry_of(Attribute a) { return {Record::Kind::Entry, AllAttributesEntry{a.tag(), std::move(a)}, {}, 0}; }
// Keeps the tag without a value, so the caller still learns that the attribute was present but not
// understood.
Record unknown(T tag) { return {Record::Kind::Entry, AllAttributesEntry{tag, std::nullopt}, {}, 0}; }

// The types whose value is a single 0 or 1 byte. The two recover flags are left out, because they
// also accept 0xFF and have a case of their own.
std::optional<T> bool_kind(std::uint32_t type) {
    switch (type) {
        case 0x001: return T::Token;
        case 0x002: return T::Private;
        case 0x086: return T::Trusted;
        case 0x103: return T::Sensitive;
        case 0x104: return T::Encrypt;
        case 0x105: return T::Decrypt;
        case 0x106: return T::Wrap;
        case 0x107: return T::Unwrap;
        case 0x108: return T::Sign;
        case 0x10A: return T::Verify;
        case 0x10C: return T::Derive;
        case 0x162: return T::Extractable;
        case 0x163: return T::Local;
        case 0x164: return T::NeverExtractable;
        case 0x165: return T::AlwaysSensitive;
        case 0x170: return T::Modifiable;
        case 0x172: return T::Destroyable;
        case 0x210: return T::WrapWithTrusted;
        default: return std::nullopt;
    }
}

// Integers that mean the same wherever they occur. Type 0x120 is not among them, since its bytes
// are a modulus for one key type and a curve point for another.
std::optional<T> integer_kind(std::uint32_t type) {
    switch (type) {
        case 0x122: return T::PublicExponent;
        case 0x123: return T::PrivateExponent;
        case 0x124: return T::Prime1;
        case 0x125: return T::Prime2;
        case 0x126: return T::Exponent1;
        case 0x127: return T::Exponent2;
        case 0x128: return T::Coefficient;
        default: return std::nullopt;
    }
}

Attribute with_bool(T tag, bool v) {
    // The result of make is dereferenced without a test, so callers must pass only tags whose
    // value is a bool.
    return *Attribute::make(tag, Attribute::Value(std::in_place_index<core::attribute_detail::kBool>, v));
}

// A big-endian integer without its leading zero bytes, in secret memory for private parts.
Attribute integer(T tag, std::span<const std::uint8_t> v) {
    // 00 01 00 01 becomes 01 00 01. A value made up of zeros alone ends as an empty span, as the
    // loop stops at the end of the input.
    std::size_t lead = 0;
    while (lead < v.size() && v[lead] == 0) ++lead;
    const auto digits = v.subspan(lead);
    // The two public numbers get the plain big-integer type, and the other tags passed here get
    // secret memory. A new public tag has to be added to this test, or it would be built as secret
    // bytes.
    if (tag == T::PublicExponent || tag == T::Modulus) {
        return *Attribute::make(tag, Attribute::Value(core::BigEndianUnsignedBigInteger(digits)));
    }
    return *Attribute::make(tag, Attribute::Value(core::SecretBytes(digits)));
}

std::optional<core::KeyType> key_type_byte(std::uint8_t b) {
    switch (b) {
        case 0: return core::KeyType::Rsa;
        case 3: return core::KeyType::Ec;
        case 16: return core::KeyType::GenericSecret;
        case 21: return core::KeyType::Des3;
        case 31: return core::KeyType::Aes;
        case 49: return core::KeyType::MlDsa;
        default: return std::nullopt;
    }
}

// Reads one record: a 32-bit type, a 32-bit length, then the value. Flags, single bytes and 32-bit
// numbers are read at their fixed width; the other kinds take as many bytes as the length says.
Read<Record> read_get_all_attribute(utils::ByteCursor& c) {
    const auto type = c.read_u32_be();
    if (!type) return std::unexpected(type.error());
    const auto len = c.read_u32_be();
    if (!len) return std::unexpected(len.error());
    auto one_byte = [&c]() { return c.read_u8(); };

    if (const auto tag = bool_kind(*type)) {
        const auto b = one_byte();
        if (!b) return std::unexpected(b.error());
        const auto v = flag(*b);
        if (!v) return std::unexpected(v.error());
        return entry_of(with_bool(*tag, *v));
    }
    if (const auto tag = integer_kind(*type)) {
        const auto v = c.read_bytes(*len);
        if (!v) return std::unexpected(v.error());
        return entry_of(integer(*tag, *v));
    }
    switch (*type) {
        case 0x000: {
            const auto b = one_byte();
            if (!b) return std::unexpected(b.error());
            // Ids 0 and 1 are turned away even if the lookup knows them. They end as an
            // ObjectClass entry without a value, like an unknown id, and decoding goes on.
            if (auto cls = object_class_from_id(*b); cls && *b != 0 && *b != 1) {
                return entry_of(Attribute::of<T::ObjectClass>(*cls));
            }
            platform::log(LogLevel::err, kAttributeLogTarget, "Unexpected object class value: {}", *b);
            return unknown(T::ObjectClass);
        }
        case 0x100: {
            const auto b = one_byte();
            if (!b) return std::unexpected(b.error());
            // An unlisted byte gives an entry without a value. The reader of the records then
            // treats the key type as not known.
            if (const auto kt = key_type_byte(*b)) return entry_of(Attribute::of<T::KeyType>(*kt));
            platform::log(LogLevel::err, kAttributeLogTarget, "Unexpected key type value: {}", *b);
            return unknown(T::KeyType);
        }
        case 0x003: {
            const auto v = c.read_bytes(*len);
            if (!v) return std::unexpected(v.error());
            // Trailing zeros are padding: 61 62 00 00 gives the text "ab". Text that is not valid
            // UTF-8 fails the whole answer, not just this record.
            auto text = utils::utf8_from_bytes(utils::trim_trailing_zeros(*v));
            if (!text) return std::unexpected(text.error());
            return entry_of(Attribute::of<T::Label>(std::move(*text)));
        }
        case 0x102: {
            const auto v = c.read_bytes(*len);
            if (!v) return std::unexpected(v.error());
            const auto trimmed = utils::trim_trailing_zeros(*v);
            return entry_of(Attribute::of<T::Id>(Bytes(trimmed.begin(), trimmed.end())));
        }
        case 0x109:
        case 0x10B: {
            const auto b = one_byte();
            if (!b) return std::unexpected(b.error());
            // Three bytes are accepted here: 1 reads as true, 0 and 0xFF as false. Any other value
            // is an error.
            if (*b > 1 && *b != 0xFF) return std::unexpected(ConversionError::int_conversion_error());
            return entry_of(with_bool(*type == 0x109 ? T::SignRecover : T::VerifyRecover, *b == 1));
        }
        case 0x120: {
            const auto v = c.read_bytes(*len);
            if (!v) return std::unexpected(v.error());
            // Kept raw with its leading zeros, because the key type that decides its meaning may
            // come in a later record.
            return Record{Record::Kind::Modulus, std::nullopt, Bytes(v->begin(), v->end()), 0};
        }
        case 0x121: {
            const auto bits = c.read_u32_be();
            if (!bits) return std::unexpected(bits.error());
            // Depending on the key type, this number is a bit length, a curve number or an ML-DSA
            // algorithm number.
            return Record{Record::Kind::ModulusBits, std::nullopt, {}, *bits};
        }
        case 0x161: {
            const auto size = c.read_u32_be();
            if (!size) return std::unexpected(size.error());
            return entry_of(Attribute::of<T::Size>(*size));
        }
        case 0x173: {
            const auto v = c.read_bytes(*len);
            if (!v) return std::unexpected(v.error());
            return entry_of(Attribute::of<T::CheckValue>(Bytes(v->begin(), v->end())));
        }
        case kTypeWrapTemplate:
        case kTypeUnwrapTemplate: {
            const auto v = c.read_bytes(*len);
            if (!v) return std::unexpected(v.error());
            // The nested template gets a cursor over its own bytes. The outer cursor has already
            // moved past them, so the next record starts at the right place however far the nested
            // decoding gets.
            utils::ByteCursor inner(*v);
            auto nested = decode_sub_template(inner);
            if (!nested) return std::unexpected(nested.error());
            // A template with an attribute type that is not known is dropped as a whole and
            // counted, while a read error inside it fails the answer.
            if (!*nested) return Record{};
            return entry_of(*type == kTypeWrapTemplate ? Attribute::of<T::WrapTemplate>(std::move(**nested))
                                                       : Attribute::of<T::UnwrapTemplate>(std::move(**nested)));
        }
        case 0xF000000D:
        case 0xF000000F: {
            const auto b = one_byte();
            if (!b) return std::unexpected(b.error());
            return entry_of(*type == 0xF000000D ? Attribute::of<T::ManageKeyQuorumValue>(*b)
                                                : Attribute::of<T::UseKeyQuorumValue>(*b));
        }
        // The value is read even though it is not used, to move the cursor on to the next record.
        default: {
            const auto v = c.read_bytes(*len);
            if (!v) return std::unexpected(v.error());
            // Key material (Value, the RSA private components) shows only its length.
            const bool secret = *type == 0x11 || (*type >= 0x123 && *type <= 0x128);
            platform::log(LogLevel::debug, kAttributeLogTarget, "Unsupported attribute value found. Type: {}, Value: {}", *type,
                          secret ? fmt::format("<{} bytes>", v->size()) : utils::debug(*v));
            return Record{};
        }
    }
}

// The EC point bytes as the answer's EcPoint: DER-encoded when they were raw.
Read<Bytes> ec_point(CurveId curve, Bytes modulus) {
    auto unexpected = [](core::InnerErrorBox e) { return ConversionError::unexpected_value(std::move(e)); };
    if (curve == CurveId::Ed25519) {
        auto der = ed25519_raw_key_to_der(modulus);
        if (!der) return std::unexpected(unexpected(std::move(der.error())));
        // An empty result means the point needs no encoding, so the bytes go back unchanged.
        // Ed25519 gets this answer from the conversion itself; the other curves ask first and
        // encode after.
        if (!*der) {
            platform::log(LogLevel::trace, kAttributeLogTarget, "Point already DER encoded");
            return modulus;
        }
        platform::log(LogLevel::trace, kAttributeLogTarget, "DER encoding Point");
        platform::log(LogLevel::trace, kAttributeLogTarget, "Successfully DER encoded ec point value.");
        return std::move(**der);
    }
    auto encoded = is_der_encoded_point(curve, modulus);
    if (!encoded) return std::unexpected(unexpected(std::move(encoded.error())));
    if (*encoded) {
        platform::log(LogLevel::trace, kAttributeLogTarget, "EC Point already DER encoded");
        return modulus;
    }
    auto der = der_encode_ec_point(curve, modulus);
    if (!der) return std::unexpected(unexpected(std::move(der.error())));
    return std::move(*der);
}

// Appends what the key type completes from the held Modulus and ModulusBits records.
Read<void> complete_key_attributes(std::optional<core::KeyType> key_type, std::optional<Bytes> modulus,
                                   std::optional<std::uint32_t> bits, AllAttributes& out) {
    auto append = [&out](Attribute a) { out.attributes.push_back({a.tag(), std::move(a)}); };
    // A missing key type is handled like a generic secret and so reaches the default branch.
    switch (key_type.value_or(core::KeyType::GenericSecret)) {
        case core::KeyType::Ec: {
            // The curve number is needed for both entries, so without it neither EcParams nor
            // EcPoint is added.
            if (!bits) return {};
            const auto curve = curve_from_number(*bits);
            if (!curve) return std::unexpected(ConversionError::invalid_enum_value(*bits, "CurveId"));
            const auto oid = curve_oid_der(*curve);
            // For EC keys the held number selects the curve, and the curve's encoded OID becomes
            // EcParams. The held modulus bytes are the public point.
            append(Attribute::of<T::EcParams>(Bytes(oid.begin(), oid.end())));
            if (modulus) {
                auto point = ec_point(*curve, std::move(*modulus));
                if (!point) return std::unexpected(point.error());
                append(Attribute::of<T::EcPoint>(std::move(*point)));
            }
            return {};
        }
        case core::KeyType::MlDsa: {
            if (!bits) return {};
            // The range test comes before the cast to one byte: 260 would otherwise turn into 4
            // and might name a wrong algorithm.
            const auto alg = *bits < 256 ? core::mldsa_algorithm_from(static_cast<std::uint8_t>(*bits)) : std::nullopt;
            if (!alg) return std::unexpected(ConversionError::int_conversion_error());
            append(Attribute::of<T::MldsaAlgorithm>(*alg));
            return {};
        }
        case core::KeyType::Rsa:
            // Only here are the held bytes a real modulus, so only here are their leading zeros
            // stripped.
            if (modulus) append(integer(T::Modulus, *modulus));
            if (bits) append(Attribute::of<T::ModulusBits>(*bits));
            return {};
        default: break;
    }
    // Aes, Des3, generic secret, or no known key type: held values give nothing.
    out.not_converted += (modulus ? 1 : 0) + (bits ? 1 : 0);
    return {};
}

Read<AllAttributes> read_values(utils::ByteCursor& c, std::uint32_t n) {
    AllAttributes out;
    std::optional<core::KeyType> key_type;
    std::optional<Bytes> modulus;
    std::optional<std::uint32_t> bits;
    // The count comes from the answer, yet nothing is allocated by it: the list grows only with
    // records that were read. Each record takes at least 8 bytes, so a count too large for the
    // payload ends in a read error.
    for (std::uint32_t i = 0; i < n; ++i) {
        auto r = read_get_all_attribute(c);
        if (!r) return std::unexpected(r.error());
        switch (r->kind) {
            case Record::Kind::Dropped: ++out.not_converted; break;
            // If the record comes twice, the later one replaces the earlier, and the same holds
            // for the bits and the key type.
            case Record::Kind::Modulus: modulus = std::move(r->modulus); break;
            case Record::Kind::ModulusBits: bits = r->bits; break;
            case Record::Kind::Entry:
                if (r->entry->tag == T::KeyType) {
                    // An entry without a value resets the key type, so a key type that was not
                    // understood leaves the held records unconverted.
                    key_type = r->entry->value ? std::optional(*r->entry->value->get<T::KeyType>()) : std::nullopt;
                }
                out.attributes.push_back(std::move(*r->entry));
                break;
        }
    }
    // Has to run after the loop, as records may come in any order. The completed entries therefore
    // stand at the end of the list.
    if (auto done = complete_key_attributes(key_type, std::move(modulus), bits, out); !done) {
        return std::unexpected(done.error());
    }
    return out;
}

}  // namespace

std::expected<std::optional<std::vector<core::Attribute>>, ConversionError> decode_sub_template(
    utils::ByteCursor& cursor) {
    // A 12-byte head comes first, and its second 32-bit word, at offset 4, is the number of
    // attributes.
    const auto head = cursor.read_bytes(12);
    if (!head) return std::unexpected(head.error());
    const std::uint32_t n = marshaling::get_be<std::uint32_t>(*head, 4);
    std::vector<Attribute> out;
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto type = cursor.read_u32_be();
        if (!type) return std::unexpected(type.error());
        const auto len = cursor.read_u32_be();
        if (!len) return std::unexpected(len.error());
        const auto value = cursor.read_bytes(*len);
        if (!value) return std::unexpected(value.error());
        const auto kind = attribute_kind_from_type_number(*type);
        if (!kind) {
            platform::log(LogLevel::warn, kAttributeLogTarget, "Invalid attribute type in sub-template: {}", *type);
            // An unknown type gives up the whole template: the empty optional means "no template",
            // which is neither an error nor an empty list.
            return std::optional<std::vector<Attribute>>{};
        }
        auto decoded = decode_template_attribute_value(*kind, *value);
        if (!decoded) {
            platform::log(LogLevel::warn, kAttributeLogTarget, "Invalid attribute value in sub-template for attribute type: {}.",
                          *type);
            // A known type with a bad value costs only this attribute. Its bytes are already
            // consumed, so the next one is read correctly, but the list comes out shorter than the
            // count in the head.
            continue;
        }
        out.push_back(std::move(*decoded));
    }
    // Bytes left after the last attribute are logged and do not change the result.
    if (cursor.remaining() > 0) platform::log(LogLevel::warn, kAttributeLogTarget, "Unrecognized value in sub-template.");
    return std::optional(std::move(out));
}

std::expected<marshaling::HsmRequest, GetAllAttributesRequestError> create_get_all_attributes_request(
    std::uint32_t session_handle, std::uint64_t object_handle, bool values_wanted, std::uint32_t data_size) {
    using K = codec::GetAllAttributesRequestErrorKind;
    platform::log(LogLevel::trace, kAttributeLogTarget, "Creating get all attributes request packet");
    // The output area is 12 bytes larger than the data: 100 bytes ask for 112. The sum is made in
    // 64 bits, so a data size near the 32-bit limit is seen as too large below rather than
    // wrapping to a small number. Without values the length is 0.
    const std::uint64_t wanted = values_wanted ? std::uint64_t{data_size} + 12 : 0;
    if (wanted > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(GetAllAttributesRequestError(
            K::InternalError, {core::Field::cause(marshaling::MarshalingError::with_values(
                                  marshaling::MarshalingErrorKind::PayloadLengthConversion, wanted))}));
    }
    const auto length = static_cast<std::uint32_t>(wanted);
    auto r = marshaling::invoke_request_builder([&](marshaling::AssembledRequest& out) {
        return marshaling::build_get_all_attributes_request({.session_handle = session_handle,
                                                             .handle = object_handle,
                                                             .with_output_area = values_wanted,
                                                             .output_length = length},
                                                            out);
    });
    // Every builder failure is boxed as InternalError here; an unknown return code gets no kind of
    // its own.
    if (!r) return std::unexpected(GetAllAttributesRequestError(K::InternalError, {core::Field::cause(std::move(r.error()))}));
    return std::move(*r);
}

std::expected<GetAllAttributesOutcome, core::FirmwareError> process_get_all_attributes_response(
    marshaling::HsmResponse response) {
    // Only mapped here and looked at after the opcode check, so an answer with a foreign opcode is
    // a processing error whatever its status says.
    const auto status = core::map_firmware_error(response.header.status);
    const std::uint16_t opcode = response.header.opcode;
    if (opcode != kGetAllAttributesSizeOpcode && opcode != kGetAllAttributesOpcode) {
        platform::log(LogLevel::err, kAttributeLogTarget, "Unexpected opcode in response. Expected: {},  Received: {}",
                      fmt::format("{} or {}", kGetAllAttributesSizeOpcode, kGetAllAttributesOpcode), opcode);
        return std::unexpected(core::FirmwareError(core::FirmwareErrorKind::HsmResponseProcessing));
    }
    // Both branches below read from this cursor in the order of the bytes: response header first,
    // then either the counts and records or the size.
    utils::ByteCursor cursor(response.payload);
    auto fail = [](const ConversionError& e) { return std::unexpected(core::firmware_error_from_decoding(e)); };
    if (status) {
        const auto header = marshaling::read_response_header(cursor);
        if (!header) return fail(header.error());
        // 16 bytes of counts follow the header, and the number of records is the word at offset 8.
        const auto counts = cursor.read_bytes(16);
        if (!counts) return fail(counts.error());
        auto values = read_values(cursor, marshaling::get_be<std::uint32_t>(*counts, 8));
        if (!values) return fail(values.error());
        // The header's own response code is tested after the records are decoded, so a decoding
        // error is reported first if both are present.
        if (auto ok = log_operation_success(*header, "Get all attributes"); !ok) return std::unexpected(ok.error());
        return GetAllAttributesOutcome(std::move(*values));
    }
    // InvalidLength is the one failed status that goes on, because its answer carries the needed
    // size. The others are returned as errors.
    if (status.error().kind() != core::FirmwareErrorKind::InvalidLength) return std::unexpected(status.error());
    const auto header = marshaling::read_response_header(cursor);
    if (!header) return fail(header.error());
    const auto size = cursor.read_u32_be();
    if (!size) return fail(size.error());
    // This code is the expected one beside a size and skips the check. Any other code has to pass
    // as a success, or its error is returned in place of the size.
    if (header->ulResponseCode != kResultSizeCode) {
        if (auto ok = log_operation_success(*header, "Get all attributes size"); !ok) return std::unexpected(ok.error());
    }
    return GetAllAttributesOutcome(*size);
}

}  // namespace velmora::codec
