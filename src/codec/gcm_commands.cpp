/*
 * Builds AES-GCM requests and cuts the HSM's answers into IV, data and tag. Each create function
 * checks lengths before it narrows them to the packet's field widths, points a parameter struct at
 * its local buffers and runs a builder over it. The encrypt and wrap parsers check the tag length,
 * then the firmware status, then the payload size, and only then copy. Both return the data
 * followed by a tag cut to the caller's length, so the same tag length has to be used when that
 * result is later split again. Unwrap does that split itself, while decrypt takes the tag as a
 * separate argument.
 */
#include "codec/gcm_commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "codec/response_checks.hpp"
#include "codec/sym_support.hpp"
#include "core/error_payload.hpp"
#include "marshaling/byte_order.hpp"
#include "marshaling/requests/gcm_requests.hpp"
#include "marshaling/requests/wrap_requests.hpp"

namespace velmora::codec {

using marshaling::AssembledRequest;
using marshaling::HsmRequest;
using marshaling::HsmResponse;
using platform::LogLevel;
using namespace sym;

namespace {

namespace aes_gcm_wrap {
using Kind = CreateAesGcmWrapRequestErrorKind;
// The rows stand in the same order as the kinds listed in VELMORA_CATALOG_ERROR for this error. A
// new kind needs its row at the matching place.
constexpr core::Row kRows[] = {
    VELMORA_ROW(FfiUnhandledRc, "Unhandled return code received from ark1_api. Code: {:08X?}.", Yes, No),
    VELMORA_ROW(Internal, "Failed to create WrapKey request. Error: {}", Payload, Payload),
    VELMORA_ROW(TypeConversion, "{}", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace aes_gcm_wrap

// A 12-byte IV travels in a 16-byte block, so data that follows an IV starts 16 bytes on, not 12.
constexpr std::size_t kIvBlock = 16;
// Layout of a wrap answer: response code at 0, wrapped key length at 16, IV area at 20, full tag
// at 36, wrapped key from 52. The minimum is therefore 20 + 16 + 16 = 52 bytes, which is an answer
// with an empty key.
constexpr std::size_t kWrapAnswerMinimum = 52;
constexpr std::size_t kWrapRecord = 20;
constexpr std::size_t kWrapTagOffset = 36;

using detail::processing_error;

// Tags longer than the 16 bytes the HSM makes cannot be cut from an answer.
bool tag_length_too_large(std::size_t tag_length, std::string_view target) {
    // A length of 16 passes and 17 is logged and refused. The caller picks the error, since
    // request and answer functions report different types.
    if (tag_length <= kGcmMaxTagLength) return false;
    platform::log(LogLevel::err, target, "Max tag length {}, get {}", kGcmMaxTagLength, tag_length);
    return true;
}

// The AAD as the requests take it: absent for none or an empty one.
std::optional<std::span<const std::uint8_t>> aad_view(const std::optional<Bytes>& aad) {
    // An empty AAD and a missing one become the same request. The span returned below borrows the
    // caller's vector, which has to outlive the builder call.
    if (!aad || aad->empty()) return std::nullopt;
    return std::span<const std::uint8_t>(*aad);
}

}  // namespace

std::span<const core::Row> CreateAesGcmWrapRequestError::table() noexcept { return aes_gcm_wrap::kRows; }

// ---------------------------------------------------------------- encrypt and decrypt

std::expected<HsmRequest, CreateAesGcmEncryptRequestError> create_aes_gcm_encrypt_request(
    std::uint64_t key, std::uint32_t session, Bytes iv, std::optional<Bytes> aad, Bytes plaintext,
    std::size_t tag_length) {
    using E = CreateAesGcmEncryptRequestError;
    using K = E::Kind;
    // Checked before the padding below, because after it every IV would be 16 bytes long and a
    // wrong length could no longer be told.
    if (iv.size() != kGcmIvLength) return std::unexpected(numbered<E>(K::InvalidIvLength, iv.size(), kGcmIvLength));
    // Bytes 12 to 15 become zero; the caller's 12 bytes stay in front.
    iv.resize(kIvBlock, 0);
    const auto aad_bytes = aad_view(aad);
    // The AAD length field is 16 bits wide: 65535 bytes still fit and 65536 are refused. Without
    // this check the cast further down would silently cut the length.
    if (aad_bytes && !fits_u16(aad_bytes->size())) {
        platform::log(LogLevel::err, kAesGcmLogTarget, "Failed to convert AAD length {} into u16", aad_bytes->size());
        return std::unexpected(unit<E>(K::TypeConversion));
    }
    const std::size_t aad_len = aad_bytes ? aad_bytes->size() : 0;
    platform::log(LogLevel::trace, kAesGcmLogTarget, "AAD length {}", aad_len);
    if (!fits_u16(plaintext.size())) {
        platform::log(LogLevel::err, kAesGcmLogTarget, "Failed to convert plaintext length {} into u16",
                      plaintext.size());
        return std::unexpected(unit<E>(K::TypeConversion));
    }
    platform::log(LogLevel::trace, kAesGcmLogTarget, "Plaintext length {}", plaintext.size());
    // GCM ciphertext is exactly as long as its plaintext, so the plaintext size is logged for
    // both.
    platform::log(LogLevel::trace, kAesGcmLogTarget, "Ciphertext length {}", plaintext.size());
    // Refused here already, so that no request is sent whose answer the response function would
    // then reject for the same tag length.
    if (tag_length_too_large(tag_length, kAesGcmLogTarget)) return std::unexpected(unit<E>(K::TypeConversion));

    // The tag buffer has the full 16 bytes even when a shorter tag is wanted; the shortening
    // happens when the answer is processed.
    Bytes tag(kGcmMaxTagLength, 0);
    Bytes output(plaintext.size() + tag_length, 0);
    // The declared output length covers the ciphertext alone, as the tag has a buffer of its own.
    // The cast keeps the value because the plaintext size was checked above.
    const auto out_len = static_cast<std::uint16_t>(plaintext.size());
    // The struct holds views of iv, aad and plaintext, not copies. These must not be resized or
    // moved from between here and the builder call.
    marshaling::GcmInput in;
    in.iv = std::span<const std::uint8_t>(iv);
    in.key_handle = key;
    in.aad_length = static_cast<std::uint16_t>(aad_len);
    in.aad = aad_bytes;
    in.data_length = static_cast<std::uint16_t>(plaintext.size());
    in.data = std::span<const std::uint8_t>(plaintext);
    // The builder runs inside this call, while the local buffers captured by reference are still
    // alive. An unknown return code and other builder failures end in different error kinds.
    return run_builder<E>(
        [&](AssembledRequest& r) {
            return marshaling::build_aes_gcm_encrypt_request({.session_handle = session,
                                                              .in = in,
                                                              .ciphertext_buffer = std::span<std::uint8_t>(output),
                                                              .output_length = out_len,
                                                              .tag_buffer = std::span<std::uint8_t>(tag)},
                                                             r);
        },
        kAesGcmLogTarget, "Encrypt Aes Gcm received HsmRequestFfiError. Error: {}", true, K::FfiUnhandledRc,
        K::Internal);
}

std::expected<AesGcmEncryptResult, core::FirmwareError> process_aes_gcm_encrypt_response(HsmResponse response,
                                                                                         std::size_t tag_length) {
    // The tag length is judged before the firmware status, so an oversized one gives a processing
    // error even if the HSM also reported a failure.
    if (tag_length_too_large(tag_length, kAesGcmLogTarget)) return std::unexpected(processing_error());
    platform::log(LogLevel::trace, kAesGcmLogTarget, "Verified requested tag length.");
    if (auto r = core::map_firmware_error(response.header.status); !r) return std::unexpected(r.error());
    const auto& p = response.payload;
    platform::log(LogLevel::trace, kAesGcmLogTarget, "Successfully verified encrypt response packet. Payload length: {}",
                  p.size());
    // Keeps the subtraction below from wrapping around on a payload shorter than a tag.
    if (p.size() < kGcmMaxTagLength) return std::unexpected(processing_error());
    const std::size_t tag_start = p.size() - kGcmMaxTagLength;
    // The IV block and the tag must not overlap. A payload of 32 bytes is the smallest accepted
    // and means an empty ciphertext.
    if (tag_start < kIvBlock) {
        platform::log(LogLevel::err, kAesGcmLogTarget, "Tag index should be at least {}, got {}", kIvBlock, tag_start);
        return std::unexpected(processing_error());
    }
    AesGcmEncryptResult out;
    // Takes the 12 IV bytes and leaves out the 4 bytes that fill up the block.
    std::copy_n(p.begin(), kGcmIvLength, out.iv.begin());
    // Ciphertext and tag lie next to each other, so one range covers both. With 20 bytes of
    // ciphertext and a tag length of 12, the payload has 52 bytes, the tag starts at 36, and bytes
    // 16 to 47 are copied: 20 of ciphertext and 12 of tag.
    out.data.assign(p.begin() + kIvBlock, p.begin() + static_cast<std::ptrdiff_t>(tag_start + tag_length));
    return out;
}

std::expected<HsmRequest, CreateAesGcmDecryptRequestError> create_aes_gcm_decrypt_request(
    std::uint64_t key, std::uint32_t session, Bytes iv, std::optional<Bytes> aad, Bytes ciphertext, Bytes tag) {
    using E = CreateAesGcmDecryptRequestError;
    using K = E::Kind;
    // Same rule and same padding as for encryption: exactly 12 bytes in, a 16-byte block with four
    // zero bytes at the end out.
    if (iv.size() != kGcmIvLength) return std::unexpected(numbered<E>(K::InvalidIvLength, iv.size(), kGcmIvLength));
    iv.resize(kIvBlock, 0);
    const auto aad_bytes = aad_view(aad);
    if (aad_bytes && !fits_u16(aad_bytes->size())) {
        platform::log(LogLevel::err, kAesGcmLogTarget, "Failed to convert AAD length {} into u16", aad_bytes->size());
        return std::unexpected(unit<E>(K::TypeConversion));
    }
    const std::size_t aad_len = aad_bytes ? aad_bytes->size() : 0;
    platform::log(LogLevel::trace, kAesGcmLogTarget, "AAD length {}", aad_len);
    if (!fits_u16(ciphertext.size())) {
        platform::log(LogLevel::err, kAesGcmLogTarget, "Failed to convert ciphertext length {} into u16",
                      ciphertext.size());
        return std::unexpected(unit<E>(K::TypeConversion));
    }
    platform::log(LogLevel::trace, kAesGcmLogTarget, "ciphertext length {}", ciphertext.size());
    // The tag length has a 16-bit field in this request, hence the same kind of check as for AAD
    // and ciphertext.
    if (!fits_u16(tag.size())) {
        platform::log(LogLevel::err, kAesGcmLogTarget, "Failed to convert tag length {} into u16", tag.size());
        return std::unexpected(unit<E>(K::TypeConversion));
    }
    platform::log(LogLevel::trace, kAesGcmLogTarget, "Plaintext length {}", ciphertext.size());

    // Sized by the ciphertext alone, because the tag is passed separately and adds nothing to the
    // plaintext.
    Bytes output(ciphertext.size(), 0);
    const auto out_len = static_cast<std::uint16_t>(ciphertext.size());
    marshaling::GcmInput in;
    in.iv = std::span<const std::uint8_t>(iv);
    in.key_handle = key;
    in.aad_length = static_cast<std::uint16_t>(aad_len);
    in.aad = aad_bytes;
    in.data_length = static_cast<std::uint16_t>(ciphertext.size());
    in.data = std::span<const std::uint8_t>(ciphertext);
    return run_builder<E>(
        [&](AssembledRequest& r) {
            return marshaling::build_aes_gcm_decrypt_request({.session_handle = session,
                                                              .in = in,
                                                              .tag_length = static_cast<std::uint16_t>(tag.size()),
                                                              .tag = std::span<const std::uint8_t>(tag),
                                                              .plaintext_buffer = std::span<std::uint8_t>(output),
                                                              .output_length = out_len},
                                                             r);
        },
        kAesGcmLogTarget, "Decrypt Aes Gcm received HsmRequestFfiError. Error: {}", true, K::FfiUnhandledRc,
        K::Internal);
}

// A failed status returns before the payload is touched, so the caller gets either an error or the
// plaintext. The payload is moved out rather than copied, which leaves no second copy of the
// plaintext behind.
std::expected<secret_alloc::SecretVec, core::FirmwareError> process_aes_gcm_decrypt_response(
    marshaling::SecretHsmResponse response) {
    if (auto r = core::map_firmware_error(response.header.status); !r) return std::unexpected(r.error());
    platform::log(LogLevel::trace, kAesGcmLogTarget, "Verified hsm response for decrypt request.");
    return std::move(response.payload);
}

// ---------------------------------------------------------------- wrap and unwrap

std::expected<HsmRequest, CreateAesGcmWrapRequestError> create_aes_gcm_wrap_request(
    std::uint32_t session, std::uint64_t wrapping_key, std::uint64_t key_to_wrap, std::uint32_t output_capacity,
    const GcmIvArea& iv, std::optional<Bytes> aad) {
    using E = CreateAesGcmWrapRequestError;
    using K = E::Kind;
    const auto aad_bytes = aad_view(aad);
    // The wrap request carries the AAD length in 32 bits, unlike the 16 bits of the encrypt and
    // decrypt requests.
    if (aad_bytes && !fits_u32(aad_bytes->size())) {
        return std::unexpected(
            texted<E>(K::TypeConversion, fmt::format("Failed to convert AAD length {} into u32", aad_bytes->size())));
    }
    platform::log(LogLevel::trace, kAesGcmWrapLogTarget, "AAD length {}", aad_bytes ? aad_bytes->size() : 0);
    // No tag exists before the wrap, so zeros fill its place in the parameters. The real tag comes
    // back in the answer at offset 36.
    const Bytes tag(kGcmMaxTagLength, 0);
    Bytes output(output_capacity, 0);
    marshaling::WrapMechanismParams p;
    p.aad = aad_bytes;
    p.aad_len = aad_bytes ? static_cast<std::uint32_t>(aad_bytes->size()) : 0;
    p.iv = std::span<const std::uint8_t>(iv);
    p.tag = std::span<const std::uint8_t>(tag);
    // The length is that of the whole 16-byte area, so all of it goes out as given. The answer's
    // IV is cut to its first 12 bytes later.
    p.iv_len = static_cast<std::uint8_t>(iv.size());
    p.tag_len = static_cast<std::uint8_t>(kGcmMaxTagLength);
    // p is passed by address and itself points into iv, tag and aad, so all of them have to stay
    // in place until the builder returns.
    return run_builder<E>(
        [&](AssembledRequest& r) {
            return marshaling::build_aes_gcm_wrap_request({.session_handle = session,
                                                           .prefix_byte = 1,
                                                           .mechanism = marshaling::kMechanismAesGcm,
                                                           .wrapping_key = wrapping_key,
                                                           .key_to_wrap = key_to_wrap,
                                                           .output = std::span<std::uint8_t>(output),
                                                           .output_capacity = output_capacity,
                                                           .params = &p},
                                                          r);
        },
        kAesGcmWrapLogTarget, "{}", false, K::FfiUnhandledRc, K::Internal);
}

std::expected<AesGcmWrapResult, core::FirmwareError> process_aes_gcm_wrap_response(HsmResponse response,
                                                                                   std::size_t tag_length) {
    if (tag_length_too_large(tag_length, kAesGcmWrapLogTarget)) return std::unexpected(processing_error());
    if (auto r = core::map_firmware_error(response.header.status); !r) return std::unexpected(r.error());
    const auto& p = response.payload;
    // Every fixed offset read below lies within these 52 bytes, so this one check covers the code,
    // the length, the IV and the tag.
    if (p.size() < kWrapAnswerMinimum) {
        platform::log(LogLevel::err, kAesGcmWrapLogTarget, "Expect response from wrap key to be at least {} bytes",
                      kWrapAnswerMinimum);
        return std::unexpected(processing_error());
    }
    // The payload has a response code of its own besides the header status. A header that reports
    // success can still come with a failed wrap, so both are mapped.
    const auto code = marshaling::get_be<std::uint32_t>(p, 0);
    if (auto r = core::map_firmware_error(code); !r) {
        platform::log(LogLevel::err, kAesGcmWrapLogTarget, "HSM failed to wrap key: {}.", r.error().display());
        return std::unexpected(r.error());
    }
    // Widened to size_t before use, so that adding 16 to a large 32-bit length does not wrap where
    // size_t has 64 bits.
    const std::size_t n = marshaling::get_be<std::uint32_t>(p, 16);
    const std::size_t rest = p.size() - kWrapTagOffset;
    // The variable part is counted from the tag at 36. For a 40-byte key it needs 40 + 16 = 56
    // bytes, a payload of at least 92. Longer payloads pass and the surplus is ignored.
    if (rest < n + kGcmMaxTagLength) {
        platform::log(LogLevel::err, kAesGcmWrapLogTarget,
                      "Expect variable-sized section of response from wrap key to be {} bytes; it's actually {} bytes",
                      n + kGcmMaxTagLength, rest);
        return std::unexpected(processing_error());
    }
    AesGcmWrapResult out;
    std::copy_n(p.begin() + kWrapRecord, kGcmIvLength, out.iv.begin());
    // The answer has the tag before the key, while the result has the key before the tag. That is
    // the order the unwrap request expects in wrapped_data.
    const auto key_start = p.begin() + static_cast<std::ptrdiff_t>(kWrapAnswerMinimum);
    out.data.assign(key_start, key_start + static_cast<std::ptrdiff_t>(n));
    const auto tag_start = p.begin() + static_cast<std::ptrdiff_t>(kWrapTagOffset);
    // Only the first tag_length bytes of the 16 are appended: 40 key bytes with a tag length of 12
    // give 52 bytes of data.
    out.data.insert(out.data.end(), tag_start, tag_start + static_cast<std::ptrdiff_t>(tag_length));
    platform::log(LogLevel::trace, kAesGcmWrapLogTarget, "Successfully processed wrap key response.");
    return out;
}

std::expected<marshaling::SecretHsmRequest, CreateAesGcmUnwrapRequestError> create_aes_gcm_unwrap_request(
    std::uint32_t session, Bytes wrapped_data, std::uint64_t unwrapping_key, const GcmIvArea& iv,
    std::optional<Bytes> aad, std::size_t tag_length, std::vector<core::Attribute> attributes,
    SubTemplateMap sub_templates, ShareUsers share_users) {
    using E = CreateAesGcmUnwrapRequestError;
    using K = E::Kind;
    // Noted before share_users is moved into the encoder; the attribute count below still needs
    // it.
    const bool has_share_users = share_users.has_value();
    auto encoded = encode_key_template_with_sub_templates(std::move(attributes), std::move(sub_templates),
                                                          std::move(share_users));
    if (!encoded) {
        // Sorts the encoder's error so that attribute and sub-template failures keep their own
        // fields, while other failures are boxed as the cause of Internal. Each case returns, so
        // the code below runs only with an encoded template.
        auto f = sort_template_failure(encoded.error());
        switch (f.kind) {
            case TemplateFailure::Kind::InvalidAttribute: return std::unexpected(E(K::InvalidAttribute, f.fields));
            case TemplateFailure::Kind::UnsupportedAttribute:
                return std::unexpected(texted<E>(
                    K::UnsupportedAttribute, fmt::format("Unsupported attribute for ark1. Attribute: {}", f.attribute)));
            case TemplateFailure::Kind::SubTemplate: return std::unexpected(E(K::InvalidSubTemplate, f.fields));
            case TemplateFailure::Kind::Other: return std::unexpected(caused_by<E>(K::Internal, std::move(*f.error)));
        }
    }
    // The share users add one entry to the encoder's attribute count: three attributes with share
    // users are announced as 4.
    const std::uint64_t count = encoded->attribute_count + (has_share_users ? 1 : 0);
    // A view into encoded, which therefore has to live until the builder has run.
    const std::span<const std::uint8_t> tmpl = encoded->bytes.as_slice();
    if (!fits_u32(tmpl.size())) {
        return std::unexpected(
            texted<E>(K::TypeConversion, fmt::format("Failed to convert template length {} to u32", tmpl.size())));
    }
    if (!fits_u32(count)) {
        return std::unexpected(
            texted<E>(K::TypeConversion, fmt::format("Failed to convert attribute_count {} to u32", count)));
    }
    const auto aad_bytes = aad_view(aad);
    if (aad_bytes && !fits_u32(aad_bytes->size())) {
        return std::unexpected(
            texted<E>(K::TypeConversion, fmt::format("Failed to convert AAD length {} into u32", aad_bytes->size())));
    }
    // Has to come before the subtraction below, which would wrap to a huge key length otherwise.
    // Equal sizes pass and give an empty key.
    if (wrapped_data.size() < tag_length) {
        return std::unexpected(texted<E>(
            K::InvalidWrappedKeyLength, fmt::format("Expect wrapped key data to be at least {} bytes", tag_length)));
    }
    // With 60 bytes of data and a 16-byte tag, the first 44 bytes are the key and the rest is the
    // tag.
    const std::size_t key_len = wrapped_data.size() - tag_length;
    if (!fits_u32(key_len)) {
        return std::unexpected(
            texted<E>(K::TypeConversion, fmt::format("Failed to convert wrapped key length {} to u32", key_len)));
    }
    // Protects the copy into the 16-byte tag buffer. Since the data length is checked earlier, 10
    // bytes of data with a tag length of 20 are reported as InvalidWrappedKeyLength, not as
    // InvalidTagLength.
    if (tag_length > kGcmMaxTagLength) {
        return std::unexpected(
            texted<E>(K::InvalidTagLength, fmt::format("Expect tag length to be at maximum of {} bytes, but got {} bytes",
                                                       kGcmMaxTagLength, tag_length)));
    }
    // A short tag sits at the front of the buffer with zeros behind it. A 12-byte tag fills bytes
    // 0 to 11, and tag_len below says that only those 12 count.
    Bytes tag(kGcmMaxTagLength, 0);
    std::copy_n(wrapped_data.begin() + static_cast<std::ptrdiff_t>(key_len), tag_length, tag.begin());
    marshaling::WrapMechanismParams p;
    p.aad = aad_bytes;
    p.aad_len = aad_bytes ? static_cast<std::uint32_t>(aad_bytes->size()) : 0;
    p.iv = std::span<const std::uint8_t>(iv);
    p.tag = std::span<const std::uint8_t>(tag);
    p.iv_len = static_cast<std::uint8_t>(iv.size());
    p.tag_len = static_cast<std::uint8_t>(tag_length);
    // The builder wants an address for the new handle. The value is not returned from here; the
    // caller gets the handle from the HSM's answer.
    std::uint64_t new_handle = 0;
    const auto wrapped_key = std::span<const std::uint8_t>(wrapped_data).first(key_len);
    return run_secret_builder<E>(
        [&](AssembledRequest& r) {
            return marshaling::build_aes_gcm_unwrap_request({.session_handle = session,
                                                             .mode_value = 1,
                                                             .mechanism = marshaling::kMechanismAesGcm,
                                                             .wrapped_key = wrapped_key,
                                                             .tmpl = tmpl,
                                                             .attribute_count = static_cast<std::uint32_t>(count),
                                                             .unwrapping_key = unwrapping_key,
                                                             .new_handle = &new_handle,
                                                             .params = &p},
                                                            r);
        },
        kAesGcmWrapLogTarget, "{}", false, K::FfiUnhandledRc, K::Internal);
}

}  // namespace velmora::codec
