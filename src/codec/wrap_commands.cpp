/*
 * Builds the HSM requests that wrap and unwrap keys, and decodes the answer to a wrap. On the wrap
 * side, create_wrap_key_request checks the IV, turns mechanism and digest into wire numbers and
 * hands both to the marshaling builder; create_aes_key_wrap_request enters the same path with
 * fixed arguments. On the unwrap side, the named variants only pick a mechanism number and an IV
 * or digest, then funnel into create_unwrap_key_request, which encodes the key template and checks
 * sizes before assembling a secret request. The functions keep no state between calls, and
 * failures come back as the error half of std::expected.
 */
#include "codec/wrap_commands.hpp"

#include <fmt/format.h>

#include "codec/response_checks.hpp"
#include "codec/sym_support.hpp"
#include "core/error_payload.hpp"
#include "marshaling/byte_order.hpp"
#include "marshaling/requests/wrap_requests.hpp"

namespace velmora::codec {

using marshaling::AssembledRequest;
using marshaling::HsmRequest;
using marshaling::HsmResponse;
using marshaling::SecretHsmRequest;
using platform::LogLevel;
using namespace sym;

namespace {

namespace unwrap_request {
using Kind = UnwrapKeyRequestErrorKind;
// The three length and count rows take the offending number as their argument. Template prints its
// payload bare while SubTemplate puts text in front, so the two template failures stay
// distinguishable in messages.
constexpr core::Row kRows[] = {
    VELMORA_ROW(WrappedKeyLength, "Wrapped key length {} cannot be converted to U32", No, No),
    VELMORA_ROW(AttributeCount, "Attribute count {} cannot be converted to U32", No, No),
    VELMORA_ROW(TemplateLength, "Template length {} cannot be converted to U32", No, No),
    VELMORA_ROW(Template, "{}", Payload, Payload),
    VELMORA_ROW(SubTemplate, "Invalid sub template {} for Ark1. Error: {}", Payload, Payload),
    VELMORA_ROW(Internal, "Failed to create UnwrapKey request. Error: {}", Payload, Payload),
};
static_assert(core::rows_complete<Kind::Internal>(kRows));
}  // namespace unwrap_request

constexpr std::size_t kKeyWrapIvLength = 8;
// Eight bytes, so it passes the kKeyWrapIvLength check in create_wrap_key_request. It is the
// default initial value that RFC 3394 defines for AES key wrap.
constexpr std::array<std::uint8_t, 8> kDefaultKeyWrapIv{0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

// Decides which IV rule create_wrap_key_request applies. RsaAes is left out although its name
// contains AES: it takes no IV. A new mechanism that needs an 8-byte IV has to be added here, or
// its IV is refused.
bool is_aes_key_wrap(WrapMechanism m) noexcept {
    return m == WrapMechanism::AesZeroPad || m == WrapMechanism::AesPkcsPad || m == WrapMechanism::AesNoPad;
}

using detail::processing_error;

}  // namespace

std::span<const core::Row> UnwrapKeyRequestError::table() noexcept { return unwrap_request::kRows; }

std::string_view name_of(WrapMechanism m) noexcept {
    switch (m) {
        case WrapMechanism::AesZeroPad: return "AesZeroPad";
        case WrapMechanism::AesPkcsPad: return "AesPkcsPad";
        case WrapMechanism::AesNoPad: return "AesNoPad";
        case WrapMechanism::RsaAes: return "RsaAes";
        case WrapMechanism::RsaOaep: return "RsaOaep";
        case WrapMechanism::RsaPkcs: return "RsaPkcs";
    }
    // Reached only by a value outside the listed enumerators. The switch has no default, so a
    // compiler that warns about unhandled enumerators can point out a newly added one.
    return "Unknown";
}

// These numbers go into the wrap request. The unwrap variants further down repeat them as
// literals, for example 0x1091 for zero padding and 9 for RSA-OAEP, so a change here must be made
// there as well.
std::uint32_t wrap_mechanism_number(WrapMechanism m) noexcept {
    switch (m) {
        case WrapMechanism::AesZeroPad: return 0x1091;
        case WrapMechanism::AesPkcsPad: return 0x1092;
        case WrapMechanism::AesNoPad: return 0x1090;
        case WrapMechanism::RsaAes: return 0x1054;
        case WrapMechanism::RsaOaep: return 9;
        case WrapMechanism::RsaPkcs: return 1;
    }
    return 0;
}

// The codes do not follow digest size: SHA-224 is 6, after SHA-512 at 5. An absent digest and an
// unlisted value both give kNoHash.
std::uint32_t hash_code_of(std::optional<core::DigestMechanism> digest) noexcept {
    if (!digest) return kNoHash;
    switch (*digest) {
        case core::DigestMechanism::DigestSha1: return 2;
        case core::DigestMechanism::DigestSha224: return 6;
        case core::DigestMechanism::DigestSha256: return 3;
        case core::DigestMechanism::DigestSha384: return 4;
        case core::DigestMechanism::DigestSha512: return 5;
    }
    return kNoHash;
}

// Used for log text only. It knows more codes than hash_code_of can produce, and any unlisted code
// becomes UNNAMED_HASH rather than an error. SHA-256 maps to 3 there and back to SHA256_TYPE here.
std::string_view hash_code_name(std::uint32_t code) noexcept {
    switch (code) {
        case 0xFFFFFFFF: return "UNSUPPORTED_HASH";
        case 1: return "MD5_TYPE";
        case 2: return "SHA1_TYPE";
        case 3: return "SHA256_TYPE";
        case 4: return "SHA384_TYPE";
        case 5: return "SHA512_TYPE";
        case 6: return "SHA224_TYPE";
        case 7: return "AESCMAC_TYPE";
        case 8: return "SHA3_256_TYPE";
        case 9: return "SHA3_384_TYPE";
        case 10: return "SHA3_512_TYPE";
        case 11: return "SHA3_224_TYPE";
        case 12: return "SHAKE_128_TYPE";
        case 13: return "SHAKE_256_TYPE";
        default: return "UNNAMED_HASH";
    }
}

// ---------------------------------------------------------------- wrap

std::expected<HsmRequest, WrapKeyRequestError> create_wrap_key_request(
    std::uint32_t session, std::uint64_t wrapping_key, std::uint64_t key_to_wrap, WrapMechanism mechanism,
    std::optional<core::DigestMechanism> digest, std::uint32_t answer_capacity, std::optional<Bytes> iv,
    bool fetch_attributes) {
    using E = WrapKeyRequestError;
    using K = E::Kind;
    const std::uint32_t number = wrap_mechanism_number(mechanism);
    const std::uint32_t hash = hash_code_of(digest);
    if (iv) {
        // A missing IV is accepted for every mechanism; the rule binds only one that is present.
        // AES key wrap then needs exactly 8 bytes and the others need an empty one. So 16 bytes
        // with AesNoPad fails with InvalidIVLength carrying 16, while an empty IV with RsaOaep
        // passes.
        const bool fits = is_aes_key_wrap(mechanism) ? iv->size() == kKeyWrapIvLength : iv->empty();
        if (!fits) return std::unexpected(numbered<E>(K::InvalidIVLength, iv->size()));
    }
    // Zero-filled storage that the builder's output span points into. It is a local, so it has to
    // be declared before the run_builder call and outlive it.
    Bytes receive(answer_capacity, 0);
    std::optional<std::span<const std::uint8_t>> iv_view;
    // Keeps absent and empty apart for the builder: no IV leaves the optional unset, an empty IV
    // gives a set optional with an empty span. The view borrows from the iv parameter, which lives
    // until return.
    if (iv) iv_view = std::span<const std::uint8_t>(*iv);
    return run_builder<E>(
        [&](AssembledRequest& r) {
            // The prefix byte is inverted with respect to fetch_attributes: true sends 0 and false
            // sends 1.
            return marshaling::build_wrap_key_request(
                {.session_handle = session,
                 .wrapping_key = wrapping_key,
                 .key_to_wrap = key_to_wrap,
                 .iv = iv_view,
                 .mechanism = number,
                 .hash_number = hash,
                 .output = std::span<std::uint8_t>(receive),
                 .output_capacity = answer_capacity,
                 .prefix_byte = static_cast<std::uint8_t>(fetch_attributes ? 0 : 1)},
                r);
        },
        kWrapLogTarget, "{}", false, K::FfiUnhandledRc, K::Internal);
}

std::expected<HsmRequest, WrapKeyRequestError> create_aes_key_wrap_request(std::uint32_t session,
                                                                           std::uint64_t key_to_wrap) {
    // Wraps under the internal wrapping key with PKCS padding. No digest is given, so the hash
    // number is kNoHash, and the final false makes the prefix byte 1.
    return create_wrap_key_request(session, kInternalWrappingKey, key_to_wrap, WrapMechanism::AesPkcsPad,
                                   std::nullopt, kWrapAnswerCapacity,
                                   Bytes(kDefaultKeyWrapIv.begin(), kDefaultKeyWrapIv.end()), false);
}

std::expected<Bytes, core::FirmwareError> process_wrap_key_response(HsmResponse response) {
    // Failure is reported at two levels. The header status comes first, and when it is an error
    // the payload is not looked at; the payload's own code is checked further down.
    if (auto r = core::map_firmware_error(response.header.status); !r) return std::unexpected(r.error());
    const auto& p = response.payload;
    // The payload is the wrapped key, which any session may unwrap: its length only.
    platform::log(LogLevel::trace, kWrapLogTarget,
                  "WrapKey response: HsmResponse {{ status: {:02X}, opcode: {:02X}, payload: <{} bytes> }}",
                  response.header.status, response.header.opcode, p.size());
    // Must precede the fixed-offset reads below, which touch bytes 0 to 3 and 16 to 19, and it
    // keeps the later subtraction for rest from wrapping around.
    if (p.size() < kWrapKeyResponseSize) {
        platform::log(LogLevel::err, kWrapLogTarget, "Expect response from wrap key to be at least {} bytes",
                      kWrapKeyResponseSize);
        return std::unexpected(processing_error());
    }
    // The payload's own big-endian result code, mapped through the same firmware table as the
    // header status. An answer with a good header can still fail here.
    const auto code = marshaling::get_be<std::uint32_t>(p, 0);
    if (auto r = core::map_firmware_error(code); !r) {
        platform::log(LogLevel::err, kWrapLogTarget, "HSM failed to wrap key: {}.", code);
        return std::unexpected(r.error());
    }
    const std::size_t length = marshaling::get_be<std::uint32_t>(p, 16);
    const std::size_t rest = p.size() - kWrapKeyResponseSize;
    // The announced length comes from the answer, so it is compared with what really arrived
    // before anything is copied. With 40 bytes after the fixed part, a length of 48 is an error,
    // while 32 is accepted and the last 8 bytes are ignored.
    if (rest < length) {
        platform::log(LogLevel::err, kWrapLogTarget,
                      "Expect variable-sized section of response from wrap key to be at least {} bytes; it's actually "
                      "{} bytes",
                      length, rest);
        return std::unexpected(processing_error());
    }
    platform::log(LogLevel::trace, kWrapLogTarget, "Successfully processed wrap key response.");
    const auto start = p.begin() + static_cast<std::ptrdiff_t>(kWrapKeyResponseSize);
    // Copies exactly the announced length, so a length of 0 yields an empty but successful result.
    return Bytes(start, start + static_cast<std::ptrdiff_t>(length));
}

// ---------------------------------------------------------------- unwrap

std::expected<SecretHsmRequest, UnwrapKeyRequestError> create_unwrap_key_request(
    std::uint32_t session, Bytes wrapped_key, std::uint64_t unwrapping_key, std::uint32_t hash_code,
    std::uint32_t mechanism, std::optional<std::span<const std::uint8_t>> iv, std::vector<core::Attribute> attributes,
    SubTemplateMap sub_templates, ShareUsers share_users) {
    using E = UnwrapKeyRequestError;
    using K = E::Kind;
    // Checked before the template is encoded, so an oversized key is reported as WrappedKeyLength
    // even if the template is bad too.
    if (!fits_u32(wrapped_key.size())) return std::unexpected(numbered<E>(K::WrappedKeyLength, wrapped_key.size()));
    platform::log(LogLevel::trace, kUnwrapLogTarget, "Wrapped key length is {}", wrapped_key.size());
    // Noted before share_users is moved into the encoder, because the attribute count further down
    // depends on it.
    const bool has_share_users = share_users.has_value();
    auto encoded = encode_key_template_with_sub_templates(std::move(attributes), std::move(sub_templates),
                                                          std::move(share_users));
    if (!encoded) {
        const auto& e = encoded.error();
        // Sub-template and attribute failures keep their own kind and pass the encoder's fields on
        // unchanged. Any other encoder failure is nested as the cause of an Internal error.
        if (e.kind() == TemplateBufferErrorKind::SubTemplateToBuffer) return std::unexpected(E(K::SubTemplate, e.fields()));
        if (e.kind() == TemplateBufferErrorKind::AttributesToBuffer) return std::unexpected(E(K::Template, e.fields()));
        return std::unexpected(caused_by<E>(K::Internal, e));
    }
    // A view into encoded, which must therefore stay alive until the builder has run.
    const std::span<const std::uint8_t> tmpl = encoded->bytes.as_slice();
    if (!fits_u32(tmpl.size())) return std::unexpected(numbered<E>(K::TemplateLength, tmpl.size()));
    platform::log(LogLevel::trace, kUnwrapLogTarget, "Template length is {}", tmpl.size());
    // The share-user list counts as one more attribute, however many users it names: 5 encoded
    // attributes plus a list give 6.
    const std::uint64_t count = encoded->attribute_count + (has_share_users ? 1 : 0);
    if (!fits_u32(count)) return std::unexpected(numbered<E>(K::AttributeCount, count));
    platform::log(LogLevel::trace, kUnwrapLogTarget, "Attribute count is {}", count);

    std::uint64_t new_handle = 0;
    // Unlike the wrap path, an absent IV and an empty one look the same to the builder here: both
    // arrive as an empty span.
    const auto extra = iv ? *iv : std::span<const std::uint8_t>{};
    // Only the low 8 bits of the hash code travel, as flag_byte: SHA-256, code 3, goes out as
    // 0x03. The wrap request passes its hash number unmasked.
    auto r = marshaling::invoke_secret_request_builder([&](AssembledRequest& a) {
        return marshaling::build_unwrap_key_request({.session_handle = session,
                                                     .wrapped_key = std::span<const std::uint8_t>(wrapped_key),
                                                     .unwrapping_key = unwrapping_key,
                                                     .extra = extra,
                                                     .mechanism = mechanism,
                                                     .flag_byte = static_cast<std::uint8_t>(hash_code & 0xFFU),
                                                     .tmpl = tmpl,
                                                     .new_handle = &new_handle},
                                                    a);
    });
    if (!r) return std::unexpected(caused_by<E>(K::Internal, std::move(r.error())));
    // The builder's result has a different error type from this function's, so the request is
    // moved out and wrapped anew instead of returning r itself.
    return std::move(*r);
}

std::expected<SecretHsmRequest, UnwrapKeyRequestError> create_aes_zero_pad_unwrap_request(
    std::uint32_t session, Bytes wrapped_key, std::uint64_t unwrapping_key, const KeyWrapIv& iv,
    std::vector<core::Attribute> attributes, SubTemplateMap sub_templates, ShareUsers share_users) {
    // 0x1091 is the number wrap_mechanism_number gives AesZeroPad. No digest applies to this
    // mechanism, hence kNoHash.
    return create_unwrap_key_request(session, std::move(wrapped_key), unwrapping_key, kNoHash, 0x1091, iv,
                                     std::move(attributes), std::move(sub_templates), std::move(share_users));
}

std::expected<SecretHsmRequest, UnwrapKeyRequestError> create_aes_pkcs_pad_unwrap_request(
    std::uint32_t session, Bytes wrapped_key, std::uint64_t unwrapping_key, const KeyWrapIv& iv,
    std::vector<core::Attribute> attributes, SubTemplateMap sub_templates, ShareUsers share_users) {
    return create_unwrap_key_request(session, std::move(wrapped_key), unwrapping_key, kNoHash, 0x1092, iv,
                                     std::move(attributes), std::move(sub_templates), std::move(share_users));
}

std::expected<SecretHsmRequest, UnwrapKeyRequestError> create_aes_no_pad_unwrap_request(
    std::uint32_t session, Bytes wrapped_key, std::uint64_t unwrapping_key, const KeyWrapIv& iv,
    std::vector<core::Attribute> attributes, SubTemplateMap sub_templates, ShareUsers share_users) {
    return create_unwrap_key_request(session, std::move(wrapped_key), unwrapping_key, kNoHash, 0x1090, iv,
                                     std::move(attributes), std::move(sub_templates), std::move(share_users));
}

std::expected<SecretHsmRequest, UnwrapKeyRequestError> create_aes_cbc_unwrap_request(
    std::uint32_t session, Bytes wrapped_key, std::uint64_t unwrapping_key, const AesCbcIv& iv,
    std::vector<core::Attribute> attributes, SubTemplateMap sub_templates) {
    // 0x1082 has no WrapMechanism counterpart, so CBC can be unwrapped but not requested through
    // create_wrap_key_request. This variant takes no share users, so the attribute count gets no
    // extra entry.
    return create_unwrap_key_request(session, std::move(wrapped_key), unwrapping_key, kNoHash, 0x1082, iv,
                                     std::move(attributes), std::move(sub_templates), std::nullopt);
}

std::expected<SecretHsmRequest, UnwrapKeyRequestError> create_rsa_pkcs_unwrap_request(
    std::uint32_t session, Bytes wrapped_key, std::uint64_t unwrapping_key, std::vector<core::Attribute> attributes,
    SubTemplateMap sub_templates, ShareUsers share_users) {
    // Mechanism 1 is RsaPkcs. It carries neither IV nor digest, so the builder sees an empty extra
    // span.
    return create_unwrap_key_request(session, std::move(wrapped_key), unwrapping_key, kNoHash, 1, std::nullopt,
                                     std::move(attributes), std::move(sub_templates), std::move(share_users));
}

// Common step of the OAEP and RSA-AES variants: it turns the digest into its code, logs the name
// and sends no IV. The mechanism number is passed on as given, without a check that it uses a
// digest.
std::expected<SecretHsmRequest, UnwrapKeyRequestError> create_unwrap_key_with_hash_request(
    std::uint32_t session, Bytes wrapped_key, std::uint64_t unwrapping_key, std::uint32_t mechanism,
    core::DigestMechanism digest, std::vector<core::Attribute> attributes, SubTemplateMap sub_templates,
    ShareUsers share_users) {
    const std::uint32_t hash = hash_code_of(digest);
    platform::log(LogLevel::trace, kUnwrapLogTarget, "Hash type is {}", hash_code_name(hash));
    return create_unwrap_key_request(session, std::move(wrapped_key), unwrapping_key, hash, mechanism, std::nullopt,
                                     std::move(attributes), std::move(sub_templates), std::move(share_users));
}

std::expected<SecretHsmRequest, UnwrapKeyRequestError> create_rsa_oaep_unwrap_request(
    std::uint32_t session, Bytes wrapped_key, std::uint64_t unwrapping_key, core::DigestMechanism digest,
    std::vector<core::Attribute> attributes, SubTemplateMap sub_templates, ShareUsers share_users) {
    // 9 is RsaOaep in wrap_mechanism_number; a key wrapped with OAEP has to be unwrapped with the
    // digest used for wrapping.
    return create_unwrap_key_with_hash_request(session, std::move(wrapped_key), unwrapping_key, 9, digest,
                                               std::move(attributes), std::move(sub_templates), std::move(share_users));
}

std::expected<SecretHsmRequest, UnwrapKeyRequestError> create_rsa_aes_unwrap_request(
    std::uint32_t session, Bytes wrapped_key, std::uint64_t unwrapping_key, core::DigestMechanism digest,
    std::vector<core::Attribute> attributes, SubTemplateMap sub_templates, ShareUsers share_users) {
    // 0x1054 is RsaAes in wrap_mechanism_number.
    return create_unwrap_key_with_hash_request(session, std::move(wrapped_key), unwrapping_key, 0x1054, digest,
                                               std::move(attributes), std::move(sub_templates), std::move(share_users));
}

}  // namespace velmora::codec
