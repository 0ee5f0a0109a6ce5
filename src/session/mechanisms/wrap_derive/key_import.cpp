/*
 * Turns a filled-in attribute template into a new key on the HSM. import_key checks the session
 * and picks the import mode, then hands create_key_internal a step that runs import_key_inner.
 * That step indexes the attributes by tag, builds the key material for the mode, and sends it:
 * public keys go in one command as they are, while secret and private keys are first encrypted by
 * the HSM and then imported in encrypted form. The material must be extracted before the
 * attributes are moved back into the template, because extraction reads them and may add one.
 * Failures come back as KeyCreationError, mostly naming the attribute at fault.
 */
#include "session/mechanisms/wrap_derive/key_import.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "codec/key_commands.hpp"
#include "core/device_errors.hpp"
#include "encoding/ec_curve.hpp"
#include "encoding/ec_point.hpp"
#include "encoding/private_key_info.hpp"
#include "platform/log.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/command_driver.hpp"
#include "session/keys/persist_key.hpp"
#include "session/mechanisms/wrap_derive/key_import_conversions.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::AttributeKind;
using core::AttributeTag;
using platform::LogLevel;
using secret_alloc::SecretVec;
using Tmpl = core::AttributeTemplateErrorKind;

namespace {

// Compared byte for byte with the EcParams attribute in import_is_ed25519.
constexpr std::array<std::uint8_t, 5> kEd25519EcParams = {0x06, 0x03, 0x2B, 0x65, 0x70};
// An RSA private key import needs all three of these; the five in kRsaCrt must be either all
// present or all absent. check_import_operation_mode relies on both lists.
constexpr AttributeTag kRsaBase[] = {AttributeTag::Modulus, AttributeTag::PrivateExponent, AttributeTag::PublicExponent};
constexpr AttributeTag kRsaCrt[] = {AttributeTag::Prime1, AttributeTag::Prime2, AttributeTag::Exponent1,
                                    AttributeTag::Exponent2, AttributeTag::Coefficient};

// IncompleteTemplate and InvalidTemplate concern the template as a whole, so they are built
// without an attribute and one passed along is dropped. Other kinds carry the attribute, if given,
// so that the caller can tell which value was refused.
KeyCreationError import_template_error(Tmpl kind, std::optional<AttributeKind> attribute = std::nullopt) {
    if (kind == Tmpl::IncompleteTemplate || kind == Tmpl::InvalidTemplate) {
        return core::to_operation_error<KeyCreationError>(core::AttributeTemplateError(kind));
    }
    return core::to_operation_error<KeyCreationError>(core::AttributeTemplateError::about(kind, attribute));
}

KeyCreationError import_invalid(AttributeKind attribute) { return import_template_error(Tmpl::InvalidAttributeValue, attribute); }

KeyCreationError import_provider(core::ProviderErrorKind kind) {
    return core::to_operation_error<KeyCreationError>(core::ProviderError(kind));
}

KeyCreationError import_provider_internal(core::InnerErrorBox error) {
    return core::to_operation_error<KeyCreationError>(core::ProviderError::internal(std::move(error)));
}

void import_error_line(std::string_view target, const core::VelmoraInnerError& error) {
    platform::log(LogLevel::err, target, "{}", error.display());
}

// ---------------------------------------------------------------- attribute accessors

std::expected<const core::Attribute*, KeyCreationError> import_attribute(const ImportAttributeStore& store, AttributeTag tag) {
    // A missing attribute makes the template incomplete, not invalid. The pointer returned on
    // success points into the store and lasts only as long as that entry does.
    const auto it = store.find(tag);
    if (it == store.end()) {
        platform::log(LogLevel::err, kExtractKeyDataLogTarget, "Attribute not found during key import.");
        return std::unexpected(import_template_error(Tmpl::IncompleteTemplate));
    }
    return &it->second;
}

// The bytes of a byte string, big integer or secret attribute.
std::span<const std::uint8_t> import_bytes_of(const core::Attribute& a) {
    // The span borrows from the attribute and copies nothing, so the attribute must stay in place
    // while it is used. A value of any other type yields an empty span instead of an error, which
    // callers cannot tell from a value that is really empty.
    const auto& v = a.value();
    if (const auto* b = std::get_if<core::Attribute::Bytes>(&v)) return *b;
    if (const auto* n = std::get_if<core::BigEndianUnsignedBigInteger>(&v)) return n->bytes();
    if (const auto* s = std::get_if<core::SecretBytes>(&v)) return s->bytes();
    return {};
}

std::expected<std::span<const std::uint8_t>, KeyCreationError> import_attribute_bytes(const ImportAttributeStore& store,
                                                                                     AttributeTag tag) {
    // Only absence is an error here; an attribute that is present but empty passes, and it is left
    // to the caller's parsing to refuse it.
    auto a = import_attribute(store, tag);
    if (!a) return std::unexpected(std::move(a.error()));
    return import_bytes_of(**a);
}

std::expected<encoding::CurveId, KeyCreationError> import_curve(std::span<const std::uint8_t> ec_params) {
    // A curve that cannot be recognised is blamed on EcParams, so the caller does not go looking
    // for a fault in the point or the private value.
    const auto curve = encoding::ec_curve_from_ec_params(ec_params);
    if (!curve) {
        platform::log(LogLevel::err, kExtractKeyDataLogTarget, "Ec parameter attribute conversion to NID failed.");
        return std::unexpected(import_invalid(AttributeKind::EcParams));
    }
    platform::log(LogLevel::trace, kExtractKeyDataLogTarget, "Successfully converted Ec Params to Ec Curve.");
    return *curve;
}

// ---------------------------------------------------------------- extraction by mode

std::expected<SecretVec, KeyCreationError> extract_symmetric_key_data(const ImportAttributeStore& store) {
    // The raw value is the key material, with no encoding around it. Its length is not checked
    // here.
    auto value = import_attribute_bytes(store, AttributeTag::Value);
    if (!value) return std::unexpected(std::move(value.error()));
    platform::log(LogLevel::trace, kExtractKeyDataLogTarget, "Successfully retrieved key value for import.");
    return SecretVec::copy_of(*value);
}

std::expected<SecretVec, KeyCreationError> extract_rsa_public_key_data(const ImportAttributeStore& store) {
    // For a public RSA key the modulus alone is the key data. PublicExponent is not required at
    // this point; when present it travels with the other attributes in the template, since public
    // imports drop none of them.
    const auto it = store.find(AttributeTag::Modulus);
    if (it == store.end()) {
        platform::log(LogLevel::err, kExtractKeyDataLogTarget, "Modulus attribute not found during key import.");
        return std::unexpected(import_template_error(Tmpl::IncompleteTemplate));
    }
    return SecretVec::copy_of(import_bytes_of(it->second));
}

std::expected<SecretVec, KeyCreationError> extract_rsa_private_crt_key_data(const ImportAttributeStore& store) {
    // The order must match the fields that rsa_private_key_to_pkcs8 is given below: modulus,
    // public and private exponent, the two primes, their exponents, the coefficient. Swapping two
    // entries would still compile and put the wrong number in a field.
    constexpr AttributeTag kOrder[] = {AttributeTag::Modulus,   AttributeTag::PublicExponent, AttributeTag::PrivateExponent,
                                       AttributeTag::Prime1,    AttributeTag::Prime2,         AttributeTag::Exponent1,
                                       AttributeTag::Exponent2, AttributeTag::Coefficient};
    // These are views into the store, which is const here, so they stay valid until the PKCS#8
    // encoding has been built from them.
    std::array<std::span<const std::uint8_t>, 8> parts;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto bytes = import_attribute_bytes(store, kOrder[i]);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        parts[i] = *bytes;
    }
    auto der = encoding::rsa_private_key_to_pkcs8({parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], parts[7]});
    if (!der) return std::unexpected(session::import_error_from_rsa_private_key_error(std::move(der.error())));
    return std::move(*der);
}

std::expected<SecretVec, KeyCreationError> extract_rsa_private_key_data(ImportAttributeStore& store) {
    // Builds a fixed layout of twice the modulus length: the modulus, then the private exponent
    // aligned to the right. The store is not const because ModulusBits is added to it on the way,
    // and import_key_inner later sends that attribute with the template.
    auto modulus = import_attribute_bytes(store, AttributeTag::Modulus);
    if (!modulus) return std::unexpected(std::move(modulus.error()));
    auto exponent = import_attribute_bytes(store, AttributeTag::PrivateExponent);
    if (!exponent) return std::unexpected(std::move(exponent.error()));
    const std::size_t n = modulus->size();
    const std::size_t k = exponent->size();
    // The length in bits has to fit its type. 2^61 bytes would overflow a 64-bit count, and from
    // 0x20000000 (2^29) bytes on the bit count can reach 2^32, one more than a uint32_t holds. The
    // cast to std::uint32_t below relies on this bound.
    if (n >= (std::size_t{1} << 61)) {
        platform::log(LogLevel::err, kExtractKeyDataLogTarget, "Failed to get modulus size in bits");
        return std::unexpected(import_invalid(AttributeKind::Modulus));
    }
    if (n >= 0x20000000) {
        platform::log(LogLevel::err, kExtractKeyDataLogTarget, "Failed to convert modulus size in bits to u32");
        return std::unexpected(import_invalid(AttributeKind::Modulus));
    }
    // The bits of the number itself, counted from its highest set bit: a 2047-bit modulus
    // is not announced as 2048 bits, nor one sent with a leading zero byte as 8 more.
    std::size_t first = 0;
    while (first < n && (*modulus)[first] == 0) ++first;
    // With 256 bytes starting 0x7F, first is 0 and the result is 255 * 8 + 7 = 2047. With 257
    // bytes starting 0x00 0x80, first is 1 and the result is 255 * 8 + 8 = 2048. An empty or
    // all-zero modulus gives 0, without reading past its end.
    const std::size_t bits =
        first == n ? 0 : (n - first - 1) * 8 + static_cast<std::size_t>(std::bit_width((*modulus)[first]));
    // Replaces any ModulusBits the caller supplied, so the announced size always agrees with the
    // modulus itself.
    store.insert_or_assign(AttributeTag::ModulusBits,
                           core::Attribute::of<AttributeTag::ModulusBits>(static_cast<std::uint32_t>(bits)));
    // The layout below needs k <= n: with a longer exponent, 2 * n - k would fall below n and cut
    // into the modulus just written. Neither value is wrong alone, so the error names the pair.
    if (k > n) {
        platform::log(LogLevel::err, kExtractKeyDataLogTarget, "Private exponent length exceeds modulus length");
        static constexpr AttributeKind kPair[] = {AttributeKind::Modulus, AttributeKind::PrivateExponent};
        return std::unexpected(core::to_operation_error<KeyCreationError>(
            core::AttributeTemplateError::about_set(Tmpl::InvalidAttributeValueSet, kPair)));
    }
    // Needed only for the consistency check; it is not part of the data laid out below.
    auto public_exponent = import_attribute_bytes(store, AttributeTag::PublicExponent);
    if (!public_exponent) return std::unexpected(std::move(public_exponent.error()));
    // Store the stored spans again: the insert above may not move them, but be plain about it.
    const auto n_bytes = import_bytes_of(store.at(AttributeTag::Modulus));
    const auto d_bytes = import_bytes_of(store.at(AttributeTag::PrivateExponent));
    // Checks that the three numbers belong together before anything is sent, so a mismatched
    // exponent is refused here instead of becoming a key.
    if (auto consistent = encoding::rsa_private_exponent_check(n_bytes, *public_exponent, d_bytes); !consistent) {
        return std::unexpected(session::import_error_from_rsa_private_key_error(std::move(consistent.error())));
    }
    // Reserving the full size first leaves room for all three steps below, which end at exactly 2
    // * n bytes.
    auto data = SecretVec::with_capacity(2 * n);
    // With n = 256 and k = 255, the modulus fills bytes 0 to 255, the resize to 257 leaves a gap
    // of one byte, and the exponent takes the last 255, making 512. When k equals n the resize
    // changes nothing. The first step that fails ends the chain and is reported as HostMemory.
    if (!data.extend_from_slice(n_bytes) || !data.resize(2 * n - k) || !data.extend_from_slice(d_bytes)) {
        return std::unexpected(import_provider(core::ProviderErrorKind::HostMemory));
    }
    return data;
}

std::expected<SecretVec, KeyCreationError> extract_ed25519_public_key_data(std::span<const std::uint8_t> point) {
    using encoding::Ed25519KeyKind;
    // Accepts the point either DER encoded or raw and returns the raw public key in both cases, so
    // the HSM gets one form whatever the caller used.
    auto der = encoding::ed25519_pkey_from_der(Ed25519KeyKind::Public, point);
    if (der) {
        auto raw = encoding::ed25519_raw_public_key(Ed25519KeyKind::Public, std::move(*der));
        if (!raw) {
            import_error_line(kExtractKeyDataLogTarget, raw.error());
            return std::unexpected(import_invalid(AttributeKind::EcPoint));
        }
        return SecretVec::copy_of(*raw);
    }
    // Only input that is not DER at all goes on to be tried as raw bytes. Input that is DER but
    // faulty in another way is refused here, so its own error is the one logged.
    if (der.error().kind() != encoding::Ed25519KeyErrorKind::InputNotDerEncoded) {
        import_error_line(kExtractKeyDataLogTarget, der.error());
        return std::unexpected(import_invalid(AttributeKind::EcPoint));
    }
    // Raw bytes must be a 32-byte point of the curve: the HSM would store anything.
    auto raw = encoding::ed25519_pkey_from_raw(Ed25519KeyKind::Public, point);
    if (!raw) {
        import_error_line(kExtractKeyDataLogTarget, raw.error());
        return std::unexpected(import_invalid(AttributeKind::EcPoint));
    }
    // The parsed key served only as a check; the bytes returned are the caller's own.
    return SecretVec::copy_of(point);
}

std::expected<SecretVec, KeyCreationError> extract_weierstrass_public_key_data(encoding::CurveId curve,
                                                                               std::span<const std::uint8_t> given) {
    // Brings the point to uncompressed form in three steps: take off a DER wrapping if there is
    // one, expand a compressed point, otherwise check the point as it stands. On P-256, for
    // example, a 33-byte compressed point becomes 65 bytes, and a 65-byte uncompressed one is
    // returned unchanged.
    std::vector<std::uint8_t> octets;
    auto unwrapped = encoding::ec_point_from_der(curve, given);
    if (unwrapped) {
        octets = std::move(*unwrapped);
    } else if (unwrapped.error().kind() == encoding::EcPointOctetStringErrorKind::InputNotDerEncoded) {
        platform::log(LogLevel::debug, kExtractKeyDataLogTarget, "Input EcPoint is not DER encoded.");
        octets.assign(given.begin(), given.end());
    } else {
        import_error_line(kExtractKeyDataLogTarget, unwrapped.error());
        return std::unexpected(import_invalid(AttributeKind::EcPoint));
    }
    using CK = encoding::EcPointFromCompressedErrorKind;
    // Tried first because its InputNotCompressed answer is what tells an uncompressed point from a
    // broken one.
    auto compressed = encoding::ec_point_from_compressed_bytes(curve, octets);
    if (compressed) {
        auto uncompressed = encoding::ec_point_to_uncompressed_bytes(*compressed);
        if (!uncompressed) return std::unexpected(session::import_error_from_ec_point_encoding_error(std::move(uncompressed.error())));
        return SecretVec::from_vec(std::move(*uncompressed));
    }
    // InputNotCompressed is the only kind that carries on below. A failure to set up the curve is
    // blamed on EcParams and a bad or empty point on EcPoint; anything else is not the caller's
    // doing and becomes an internal error.
    switch (compressed.error().kind()) {
        case CK::InputNotCompressed: break;
        case CK::EcCurveToEcGroup:
            import_error_line(kExtractKeyDataLogTarget, compressed.error());
            return std::unexpected(import_invalid(AttributeKind::EcParams));
        case CK::EcPointCreation:
        case CK::EmptyEcPointValue:
            import_error_line(kExtractKeyDataLogTarget, compressed.error());
            return std::unexpected(import_invalid(AttributeKind::EcPoint));
        default: return std::unexpected(core::internal_error<KeyCreationError>(core::InnerErrorBox(std::move(compressed.error()))));
    }
    platform::log(LogLevel::debug, kExtractKeyDataLogTarget, "Input EcPoint is not compressed.");
    // An uncompressed point must be a point of the curve too: the HSM would store any bytes.
    auto checked = encoding::ec_point_from_uncompressed_bytes(curve, octets);
    if (!checked) {
        import_error_line(kExtractKeyDataLogTarget, checked.error());
        if (checked.error().kind() == encoding::EcPointFromUncompressedErrorKind::EcCurveToEcGroup) {
            return std::unexpected(import_invalid(AttributeKind::EcParams));
        }
        return std::unexpected(import_invalid(AttributeKind::EcPoint));
    }
    // The octets without their DER wrapping are returned, not the input as given.
    return SecretVec::from_vec(std::move(octets));
}

std::expected<SecretVec, KeyCreationError> extract_ec_public_key_data(const ImportAttributeStore& store) {
    // Both EcPoint and EcParams are required, and the lack of either is an IncompleteTemplate.
    auto point = import_attribute_bytes(store, AttributeTag::EcPoint);
    if (!point) return std::unexpected(std::move(point.error()));
    platform::log(LogLevel::trace, kExtractKeyDataLogTarget, "Successfully retrieved Ec Point for import.");
    const auto params = store.find(AttributeTag::EcParams);
    if (params == store.end()) {
        platform::log(LogLevel::err, kExtractKeyDataLogTarget, "EcParams attribute not found during key import.");
        return std::unexpected(import_template_error(Tmpl::IncompleteTemplate));
    }
    platform::log(LogLevel::trace, kExtractKeyDataLogTarget, "Successfully retrieved Ec Params for import.");
    auto curve = import_curve(import_bytes_of(params->second));
    if (!curve) return std::unexpected(std::move(curve.error()));
    // Ed25519 has to branch off here: its public key is a single 32-byte string, without the
    // compressed and uncompressed forms the other path tells apart.
    if (*curve == encoding::CurveId::Ed25519) return extract_ed25519_public_key_data(*point);
    return extract_weierstrass_public_key_data(*curve, *point);
}

std::expected<SecretVec, KeyCreationError> extract_ed25519_private_key_data(std::span<const std::uint8_t> value) {
    using encoding::Ed25519KeyKind;
    // A PKCS#8 key and a raw seed are both accepted, and both are encoded again as DER below, so
    // the HSM sees one format. The raw attempt overwrites the first result, so when both fail the
    // line logged is about the raw reading.
    auto key = encoding::ed25519_pkey_from_der(Ed25519KeyKind::Private, value);
    if (!key) key = encoding::ed25519_pkey_from_raw(Ed25519KeyKind::Private, value);
    if (!key) {
        // Neither a PKCS#8 key nor a 32-byte seed: refused rather than handed on unread.
        import_error_line(kExtractKeyDataLogTarget, key.error());
        return std::unexpected(import_invalid(AttributeKind::Value));
    }
    auto der = encoding::ed25519_pkey_to_der(Ed25519KeyKind::Private, std::move(*key));
    // The key has already been accepted by now, so a failure to encode it is reported as internal
    // and not blamed on the Value attribute.
    if (!der) return std::unexpected(import_provider_internal(core::InnerErrorBox(std::move(der.error()))));
    return std::move(*der);
}

std::expected<SecretVec, KeyCreationError> extract_ec_private_key_data(const ImportAttributeStore& store) {
    // The key is rebuilt from the curve and the private value alone; an EcPoint in the template is
    // not consulted. As with the public key, Ed25519 takes its own path, and both paths end in
    // DER.
    auto params = import_attribute_bytes(store, AttributeTag::EcParams);
    if (!params) return std::unexpected(std::move(params.error()));
    auto value = import_attribute_bytes(store, AttributeTag::Value);
    if (!value) return std::unexpected(std::move(value.error()));
    platform::log(LogLevel::trace, kExtractKeyDataLogTarget, "Successfully retrieved EcParams and Value attribute for import.");
    auto curve = import_curve(*params);
    if (!curve) return std::unexpected(std::move(curve.error()));
    if (*curve == encoding::CurveId::Ed25519) return extract_ed25519_private_key_data(*value);
    auto key = encoding::ec_private_key_from_components(*curve, *value);
    if (!key) return std::unexpected(session::import_error_from_ec_private_key_error(std::move(key.error())));
    auto der = encoding::ec_private_key_to_pkcs8(std::move(*key));
    if (!der) return std::unexpected(session::import_error_from_ec_private_key_der_error(std::move(der.error())));
    return std::move(*der);
}

// ---------------------------------------------------------------- sending

asio::awaitable<std::expected<std::uint32_t, KeyCreationError>> import_session_handle(connection::HsmConnection& connection) {
    // This coroutine holds only a reference to the connection, so the caller must keep its own
    // alive until the await is done; import_key does so with a local.
    auto handle = connection.get_session_handle();
    if (!handle) co_return std::unexpected(core::to_operation_error<KeyCreationError>(std::move(handle.error())));
    co_return *handle;
}

}  // namespace

// Named, not anonymous: the driver's coroutine frames hold them.
namespace key_import_detail {

// What the three import commands share: any usable HSM, the key material laid out in
// secret memory for every attempt, a refusal charged to the connection when it counts.
struct ImportCommandBase {
    using Error = KeyCreationError;
    // The reason no connection could be chosen is dropped: the caller sees a plain Disconnected
    // whatever it was.
    static KeyCreationError choice_failed(GetHsmConnectionError) {
        return core::to_operation_error<KeyCreationError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
    }
};

// The HSM encrypts the key data under its own key; asking again is harmless.
struct KeyDataEncryptionCommand : ImportCommandBase {
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable, .log_target = kImportKeyInnerLogTarget};
    // Borrowed: import_key_inner keeps the material in its own frame until the command has been
    // answered.
    const SecretVec* key_data = nullptr;

    [[nodiscard]] std::expected<marshaling::SecretHsmRequest, codec::KeyDataEncryptionRequestError> request(
        std::uint32_t session_handle) const {
        // Clones the material so that the original stays whole; a repeated attempt then builds its
        // request from the same bytes with its own session handle.
        return codec::create_key_data_encryption_request(session_handle, key_data->clone());
    }
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, codec::KeyDataEncryptionResponseError> answer(
        marshaling::HsmResponse response) const {
        return codec::process_key_data_encryption_response(std::move(response));
    }
    // One handler for each way the command can fail, in the order read() takes them: building the
    // request, reading the answer, choosing a connection, and the connection itself. The two
    // import commands below follow the same pattern.
    static KeyCreationError error(CommandFailure<codec::KeyDataEncryptionRequestError, codec::KeyDataEncryptionResponseError> failure) {
        return failure.read(
            [](codec::KeyDataEncryptionRequestError e) -> KeyCreationError {
                return session::import_error_from_key_data_encryption_request_error(std::move(e));
            },
            [](codec::KeyDataEncryptionResponseError e) -> KeyCreationError {
                return session::import_error_from_key_data_encryption_response_error(std::move(e));
            },
            choice_failed,
            standard_connection_error);
    }
};

// The encrypted key data imported as a new key: never sent twice.
struct ImportEncryptedKeyCommand : ImportCommandBase {
    // If the answer to an import is lost, the key may already exist on the HSM, and sending the
    // request again could create a second one.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .log_target = kImportKeyInnerLogTarget,
        .sending = "Successfully created import key request for importing encrypted key.",
        .processed = "Successfully received response for import key request.",
    };
    // Has to describe the layout of the data behind `encrypted`, so both must come from the same
    // ImportKeyMode.
    std::uint32_t format = 0;
    // Both this and `input` are borrowed from import_key_inner's frame, which stays suspended
    // while the command runs.
    const std::vector<std::uint8_t>* encrypted = nullptr;
    const CreationInput* input = nullptr;

    [[nodiscard]] std::expected<marshaling::SecretHsmRequest, codec::ImportKeyRequestError> request(
        std::uint32_t session_handle) const {
        // The attributes sent here have already lost their secret values in import_key_inner; the
        // key material is in the encrypted bytes only.
        return codec::create_import_encrypted_key_request(session_handle, *encrypted, input->attributes,
                                                          input->sub_templates, format);
    }
    [[nodiscard]] std::expected<std::uint64_t, codec::ImportKeyResponseError> answer(marshaling::HsmResponse response) const {
        return codec::process_import_encrypted_key_response(std::move(response));
    }
    static KeyCreationError error(CommandFailure<codec::ImportKeyRequestError, codec::ImportKeyResponseError> failure) {
        return failure.read(
            [](codec::ImportKeyRequestError e) -> KeyCreationError {
                return session::import_error_from_key_import_codec_error(std::move(e));
            },
            [](codec::ImportKeyResponseError e) -> KeyCreationError {
                return session::import_error_from_response_error(std::move(e));
            },
            choice_failed,
            standard_connection_error);
    }
};

// A public key imported as it is: never sent twice.
struct ImportPublicKeyCommand : ImportCommandBase {
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .log_target = kImportKeyInnerLogTarget,
        .sending = "Created HSM request to import public key.",
        .received = "Received response for public key import request.",
    };
    const SecretVec* key_data = nullptr;
    const CreationInput* input = nullptr;

    [[nodiscard]] std::expected<marshaling::SecretHsmRequest, codec::ImportPublicKeyRequestError> request(
        std::uint32_t session_handle) const {
        // A plain vector is enough here: for the public modes extract_key_data returns a modulus
        // or an EC point, neither of which is secret.
        const auto data = key_data->as_slice();
        return codec::create_import_public_key_request(session_handle, std::vector<std::uint8_t>(data.begin(), data.end()),
                                                       input->attributes, input->sub_templates);
    }
    [[nodiscard]] std::expected<std::uint64_t, codec::ImportPublicKeyResponseError> answer(
        marshaling::HsmResponse response) const {
        return codec::process_import_public_key_response(std::move(response));
    }
    static KeyCreationError error(CommandFailure<codec::ImportPublicKeyRequestError, codec::ImportPublicKeyResponseError> failure) {
        return failure.read(
            [](codec::ImportPublicKeyRequestError e) -> KeyCreationError {
                return session::import_error_from_public_key_import_codec_error(std::move(e));
            },
            [](codec::ImportPublicKeyResponseError e) -> KeyCreationError {
                return session::import_error_from_response_error(std::move(e));
            },
            choice_failed,
            standard_connection_error);
    }
};

}  // namespace key_import_detail

namespace {

// Both features are asked; an unanswered lookup counts as not allowed.
bool import_ed25519_allowed(const BreltonSessionInternal& session) {
    // The results are kept in two variables because joining the calls with || would skip the
    // second check once the first succeeds. One enabled feature is enough.
    const bool pure = check_server_feature<KeyCreationError>(session, cluster::Feature::Ed25519, "Ed25519 key import").has_value();
    const bool prehashed =
        check_server_feature<KeyCreationError>(session, cluster::Feature::Ed25519ph, "Ed25519ph key import").has_value();
    return pure || prehashed;
}

bool import_is_ed25519(ImportKeyMode mode, const ImportAttributeStore& store) {
    if (mode != ImportKeyMode::EcPublic && mode != ImportKeyMode::EcPrivate) return false;
    // Without EcParams the answer is false, which does not let the import through: the EC
    // extraction then refuses the template as incomplete.
    const auto it = store.find(AttributeTag::EcParams);
    return it != store.end() && std::ranges::equal(import_bytes_of(it->second), kEd25519EcParams);
}

}  // namespace

std::string_view name_of(ImportKeyMode mode) noexcept {
    switch (mode) {
        case ImportKeyMode::RsaPrivateCrt: return "RsaPrivateCrt";
        case ImportKeyMode::RsaPrivate: return "RsaPrivate";
        case ImportKeyMode::Symmetric: return "Symmetric";
        case ImportKeyMode::RsaPublic: return "RsaPublic";
        case ImportKeyMode::EcPublic: return "EcPublic";
        case ImportKeyMode::EcPrivate: return "EcPrivate";
    }
    // Reached only by a value outside the enumeration.
    return "Unknown";
}

std::expected<ImportKeyMode, KeyCreationError> check_import_operation_mode(core::OperationMode mode,
                                                                           const ImportAttributeStore& store) {
    using M = core::OperationMode;
    // Only RSA private keys need a look at the attributes; for the other modes the operation alone
    // decides, and missing attributes are found during extraction.
    switch (mode) {
        case M::ImportAesKey:
        case M::ImportGenericSecretKey:
        case M::ImportTripleDesKey: return ImportKeyMode::Symmetric;
        case M::ImportEcPrivateKey: return ImportKeyMode::EcPrivate;
        case M::ImportEcPublicKey: return ImportKeyMode::EcPublic;
        case M::ImportRsaPublicKey: return ImportKeyMode::RsaPublic;
        case M::ImportRsaPrivateKey: {
            const auto held = [&store](AttributeTag tag) { return store.contains(tag); };
            // With the three base parts and all five CRT parts the mode is RsaPrivateCrt; with the
            // base parts alone it is RsaPrivate. A base set with only Prime1 added satisfies
            // neither all_of nor none_of and is refused, so a partial CRT set is never silently
            // ignored.
            const bool base = std::ranges::all_of(kRsaBase, held);
            if (base && std::ranges::all_of(kRsaCrt, held)) return ImportKeyMode::RsaPrivateCrt;
            if (base && std::ranges::none_of(kRsaCrt, held)) return ImportKeyMode::RsaPrivate;
            platform::log(LogLevel::err, kKeyImportBuilderLogTarget,
                          "Incomplete set of RSA private key components provided for import operation.");
            return std::unexpected(import_template_error(Tmpl::IncompleteTemplate));
        }
        default: break;
    }
    // The operation mode is set by the provider and not by an attribute, so a mode that is no
    // import is a FunctionFailed and not a template error.
    platform::log(LogLevel::err, kKeyImportBuilderLogTarget, "Invalid operation mode found during import: {}",
                  core::name_of(mode));
    return std::unexpected(import_provider(core::ProviderErrorKind::FunctionFailed));
}

std::optional<std::uint32_t> import_key_format(ImportKeyMode mode) noexcept {
    // The number must agree with what extract_key_data builds: 2 goes with the modulus and padded
    // exponent of RsaPrivate, 0 with the symmetric value and the PKCS#8 encodings. No value means
    // a public key, and import_key_inner uses exactly that to choose the unencrypted command.
    switch (mode) {
        case ImportKeyMode::RsaPrivate: return 2;
        case ImportKeyMode::RsaPrivateCrt:
        case ImportKeyMode::Symmetric:
        case ImportKeyMode::EcPrivate: return 0;
        case ImportKeyMode::RsaPublic:
        case ImportKeyMode::EcPublic: break;
    }
    return std::nullopt;
}

std::expected<SecretVec, KeyCreationError> extract_key_data(ImportKeyMode mode, ImportAttributeStore& store) {
    // The store is not const because the RsaPrivate case adds ModulusBits. Call this while the
    // store still holds its attributes; the spans used inside do not outlive the call, as each
    // case returns data of its own.
    switch (mode) {
        case ImportKeyMode::Symmetric: return extract_symmetric_key_data(store);
        case ImportKeyMode::RsaPublic: return extract_rsa_public_key_data(store);
        case ImportKeyMode::RsaPrivateCrt: return extract_rsa_private_crt_key_data(store);
        case ImportKeyMode::RsaPrivate: return extract_rsa_private_key_data(store);
        case ImportKeyMode::EcPublic: return extract_ec_public_key_data(store);
        case ImportKeyMode::EcPrivate: return extract_ec_private_key_data(store);
    }
    return std::unexpected(import_provider(core::ProviderErrorKind::FunctionFailed));
}

asio::awaitable<std::expected<CreatedObject, KeyCreationError>> import_key_inner(ImportKeyMode mode, CreationInput input) {
    // Indexing by tag gives the extraction its lookups and settles duplicates: when a tag occurs
    // twice, the later attribute wins.
    ImportAttributeStore store;
    for (auto& a : input.attributes) {
        // Read before the attribute is moved from.
        const auto tag = a.tag();
        store.insert_or_assign(tag, std::move(a));
    }
    // The vector now holds only moved-from attributes; it is filled again from the store below.
    input.attributes.clear();
    // Checked before extraction, so with neither feature enabled the key is refused without being
    // parsed.
    if (import_is_ed25519(mode, store) && !import_ed25519_allowed(input.session->internal())) {
        co_return std::unexpected(core::to_operation_error<KeyCreationError>(core::ProviderError::operation_not_implemented(
            "Ed25519 key import not available - neither Ed25519 nor Ed25519ph feature enabled")));
    }
    // Must come before the loop below, which moves the attributes out of the store. It also has to
    // come first so that an added ModulusBits is among those sent.
    auto key_data = extract_key_data(mode, store);
    if (!key_data) co_return std::unexpected(std::move(key_data.error()));
    platform::log(LogLevel::trace, kImportKeyInnerLogTarget, "Successfully extracted key_data from the attribute list.");
    const auto format = import_key_format(mode);
    // An encrypted import carries its material in the encrypted key data alone: a copy in
    // the template would reach the HSM in clear.
    for (auto& [tag, a] : store) {
        // The test on format keeps this to encrypted imports; a public key import sends its
        // attributes in full.
        if (format && core::is_secret_attribute(tag)) continue;
        input.attributes.push_back(std::move(a));
    }
    store.clear();

    // No format means a public key, which needs no encryption and is finished with this one
    // command.
    if (!format) {
        // The command points at key_data and input, both in this coroutine's frame, so they must
        // not be moved or changed before the await returns.
        auto imported = co_await run_session_request(input.session->internal(), AnyConnection{},
                                             key_import_detail::ImportPublicKeyCommand{{}, &*key_data, &input});
        if (!imported) co_return std::unexpected(std::move(imported.error()));
        platform::log(LogLevel::trace, kImportKeyInnerLogTarget,
                      "Successfully processed response for public key import. HSM handle: {}", imported->value);
        // The handle is returned together with the connection that answered, so the next step
        // knows where it was obtained.
        co_return CreatedObject{imported->value, std::move(imported->connection)};
    }

    // Declared outside the block so that the encrypted bytes survive it while the plain ones do
    // not.
    std::vector<std::uint8_t> encrypted;
    {
        // The plain key data is wiped when this block ends, whatever the outcome.
        const SecretVec plain = std::move(*key_data);
        auto answered = co_await run_session_request(input.session->internal(), AnyConnection{},
                                             key_import_detail::KeyDataEncryptionCommand{{}, &plain});
        // If encryption fails nothing has been created on the HSM, so the import can simply end
        // here.
        if (!answered) co_return std::unexpected(std::move(answered.error()));
        encrypted = std::move(answered->value);
    }
    platform::log(LogLevel::trace, kImportKeyInnerLogTarget, "Successfully encrypted key data for import.");

    // The dereference of format relies on the public key branch above having returned. Like the
    // encryption, this command accepts any connection, so the two need not use the same one.
    auto imported = co_await run_session_request(input.session->internal(), AnyConnection{},
                                         key_import_detail::ImportEncryptedKeyCommand{{}, *format, &encrypted, &input});
    if (!imported) co_return std::unexpected(std::move(imported.error()));
    co_return CreatedObject{imported->value, std::move(imported->connection)};
}

asio::awaitable<std::expected<HsmKey, KeyCreationError>> import_key(ProviderKeyBuilder builder) {
    constexpr std::string_view kTarget = kKeyImportBuilderLogTarget;
    platform::log(LogLevel::debug, kTarget, "Starting to import key.");
    ImportKeyMode mode{};
    {
        // The builder does not keep the session alive by itself. The reference taken here ends
        // with the block, before create_key_internal is called.
        auto session = builder.provider_session.lock();
        if (!session) {
            co_return std::unexpected(core::to_operation_error<KeyCreationError>(
                core::SessionError(core::SessionErrorKind::SessionHandleInvalid)));
        }
        // Together with the sharing check below, this refuses the import before a connection is
        // even looked for.
        if (!session->is_read_write()) {
            co_return std::unexpected(
                core::to_operation_error<KeyCreationError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
        }
        // No import command carries share users: an import asked to share would leave the
        // key unshared while reporting success.
        if (builder.share_users && !builder.share_users->empty()) {
            platform::log(LogLevel::err, kTarget, "Key import cannot share the new key; share it once imported.");
            co_return std::unexpected(core::to_operation_error<KeyCreationError>(
                core::ProviderError::operation_not_implemented("Key import with share users")));
        }
        platform::log(LogLevel::trace, kTarget, "Starting to get hsm-connection and session for key import.");
        // The connection and its session handle serve only to fail early and to be logged. The
        // import commands choose their own connection later, so it may be a different HSM from the
        // one named in these lines.
        auto connection = co_await get_available_hsm_connections(session->internal());
        if (!connection) {
            co_return std::unexpected(core::to_operation_error<KeyCreationError>(
                core::DeviceError(core::DeviceErrorKind::Disconnected)));
        }
        auto session_handle = co_await import_session_handle(**connection);
        if (!session_handle) co_return std::unexpected(std::move(session_handle.error()));
        platform::log(LogLevel::trace, kTarget, "Using HSM session handle {}", *session_handle);
        platform::log(LogLevel::trace, kTarget, "Starting the key import process with HSM: {}.", (*connection)->display());
        // Settling the mode here reports an incomplete RSA component set before
        // create_key_internal is started.
        auto checked = check_import_operation_mode(builder.attribute_template_builder.operation_mode,
                                                   builder.attribute_template_builder.attributes_store);
        if (!checked) co_return std::unexpected(std::move(checked.error()));
        mode = *checked;
    }
    // The lambda captures only the mode, by value, and is not a coroutine itself: import_key_inner
    // takes its own copy of the mode and owns the input, so nothing in its frame refers back to
    // the lambda.
    CreationStep step = [mode](CreationInput input) { return import_key_inner(mode, std::move(input)); };
    auto key = co_await create_key_internal(builder, std::move(step));
    // Only success is logged here; an error is returned to the caller unchanged.
    if (key) platform::log(LogLevel::trace, kTarget, "Successfully imported the key and created object: {}.", key->debug());
    co_return key;
}

}  // namespace velmora::session
