/*
 * Verifies an ECDSA signature over a finished digest with OpenSSL, given r and s as separate byte
 * strings and the public key as a curve and a DER point. The cheap refusals come first, then the
 * signature is rewritten as DER, the key is built, and OpenSSL gives its verdict. A signature that
 * does not match, input of the wrong kind and a failed conversion return different errors, so a
 * caller can tell them apart.
 */
#include "session/mechanisms/sign/ec/ecdsa_local_verify.hpp"

#include <memory>
#include <utility>

#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "encoding/ec_point.hpp"
#include "encoding/ecdsa_signature.hpp"
#include "encoding/openssl_handles.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"

namespace velmora::session {

namespace {

using platform::LogLevel;

bool lverify_digest_length_supported(std::size_t length) {
    // Lengths are in bytes and the list is closed: an empty digest or one of 33 bytes is refused.
    // The length is not compared with the curve's size.
    return length == 20 || length == 28 || length == 32 || length == 48 || length == 64;
}

EcdsaVerifyError lverify_internal(core::InnerErrorBox error) {
    return core::to_operation_error<EcdsaVerifyError>(core::ProviderError::internal(std::move(error)));
}

// The deleters let unique_ptr release the OpenSSL objects on each early return below.
struct LverifySigFree {
    void operator()(ECDSA_SIG* sig) const noexcept { ECDSA_SIG_free(sig); }
};
struct LverifyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};

}  // namespace

std::expected<void, EcdsaVerifyError> ecdsa_verify_with_openssl(std::span<const std::uint8_t> digest,
                                                                std::span<const std::uint8_t> r,
                                                                std::span<const std::uint8_t> s,
                                                                std::span<const std::uint8_t> ec_point_der,
                                                                encoding::CurveId curve) {
    // An Ed25519 point must never reach the EC point routines.
    if (curve == encoding::CurveId::Ed25519) {
        return std::unexpected(core::to_operation_error<EcdsaVerifyError>(
            core::KeyUsageError(core::KeyUsageErrorKind::KeyTypeInconsistent)));
    }
    if (!lverify_digest_length_supported(digest.size())) {
        platform::log(LogLevel::err, kEcdsaLocalVerifyLogTarget,
                      "The input data length is {}, which is not a supported digest mechanism's output length",
                      digest.size());
        return std::unexpected(
            core::to_operation_error<EcdsaVerifyError>(core::DataError(core::DataErrorKind::DataLenRange)));
    }

    auto der = encoding::ecdsa_signature_raw_to_der(r, s);
    if (!der) return std::unexpected(lverify_internal(std::move(der.error())));
    // d2i_ECDSA_SIG advances the pointer it is given, so it works on a copy; the verification
    // below still needs the start of the buffer.
    const unsigned char* cursor = der->data();
    std::unique_ptr<ECDSA_SIG, LverifySigFree> sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der->size())));
    // The parsed object serves as a check that the DER is well formed; the verification itself
    // reads the DER bytes.
    if (!sig) {
        return std::unexpected(lverify_internal(encoding::EcdsaSignatureDerError(
            encoding::EcdsaSignatureDerErrorKind::EcdsaSigCreation, core::payload(encoding::take_openssl_errors()))));
    }
    platform::log(LogLevel::trace, kEcdsaLocalVerifyLogTarget, "Successfully constructed OpenSSL's EcdsaSig from signature");

    auto point = encoding::ec_public_key_from_der_point(curve, ec_point_der);
    if (!point) return std::unexpected(lverify_internal(std::move(point.error())));
    auto key = encoding::ec_public_key_to_pkey(*point);
    if (!key) return std::unexpected(lverify_internal(std::move(key.error())));
    platform::log(LogLevel::trace, kEcdsaLocalVerifyLogTarget,
                  "Successfully constructed OpenSSL's EcKey from ec curve and ec point");

    std::unique_ptr<EVP_PKEY_CTX, LverifyCtxFree> ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
    // Stays negative if the context cannot be created or initialised, which then takes the same
    // path as a negative result from EVP_PKEY_verify.
    int verdict = -1;
    if (ctx && EVP_PKEY_verify_init(ctx.get()) == 1) {
        verdict = EVP_PKEY_verify(ctx.get(), der->data(), der->size(), digest.data(), digest.size());
    }
    if (verdict == 1) return {};
    // OpenSSL queues errors per thread. Entries left by a failed verification could otherwise be
    // picked up by a later take_openssl_errors and reported as the cause of an unrelated failure.
    ERR_clear_error();
    // Zero means the check ran and the signature did not match; a negative value means no verdict
    // was reached.
    if (verdict == 0) {
        return std::unexpected(
            core::to_operation_error<EcdsaVerifyError>(core::SignatureError(core::SignatureErrorKind::SignatureInvalid)));
    }
    return std::unexpected(core::to_operation_error<EcdsaVerifyError>(core::DataError(core::DataErrorKind::DataInvalid)));
}

}  // namespace velmora::session
