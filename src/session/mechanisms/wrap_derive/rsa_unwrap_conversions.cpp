/*
 * Turns the firmware's refusal of an RSA unwrap command into an UnwrapError, and holds the message
 * table of WrapKeyContextError. The PKCS#1 v1.5 path first asks whether the wrapped blob could
 * have caused the refusal and, if so, gives one fixed answer and one fixed log line. The OAEP path
 * has no such step and sorts the refusal by its kind alone. Both share
 * unwrap_error_by_firmware_table for the refusals they pass on in detail.
 */
#include "session/mechanisms/wrap_derive/rsa_unwrap_conversions.hpp"

#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/cipher/rsa_pkcs_encrypt_decrypt.hpp"
#include "session/mechanisms/wrap_derive/aes_unwrap_conversions.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

namespace {

namespace wrap_key_context {
using core::Row;
using Kind = WrapKeyContextErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Provider),
    VELMORA_ROW(InvalidAesKeySize, "Invalid AES key size: expected {} bits, given {} bits", No, No),
    VELMORA_ROW(UnsupportedMaskGenerationFunctionForDigest,
                "Cannot specify {} Mask Generation Function for {} Digest algorithm", No, No),
};
static_assert(core::rows_complete<Kind::UnsupportedMaskGenerationFunctionForDigest>(kRows));
}  // namespace wrap_key_context

// Compared with the firmware code only when the kind is DeviceFailure; the next constant only when
// it is UnMappedErrorCode. Neither number has a meaning here under another kind.
constexpr std::uint32_t kKeyPadAmbiguity = 288;
constexpr std::uint32_t kWrappedKeyDataInvalid = 297;

// Besides what may fail a decryption, the blob decides the key the HSM is to make: its
// length against the key type or the template, and a blob that does not unwrap (an
// unnamed code, or a padding the HSM finds ambiguous).
bool rsa_pkcs_unwrap_refusal_may_depend_on_blob(const core::FirmwareError& error) {
    using F = core::FirmwareErrorKind;
    // The decryption test comes first and the switch only adds to it, so a kind accepted there
    // never reaches the cases below.
    if (rsa_pkcs_refusal_may_depend_on_ciphertext(error)) return true;
    switch (error.kind()) {
        case F::TemplateInconsistent:
        case F::KeySize:
        case F::InvalidKeyLength: return true;
        // The kind alone is too broad for this case and the next: code 297 counts as the blob's
        // doing, while an unmapped 298 falls to the caller's detailed path.
        case F::UnMappedErrorCode: return error.code() == kWrappedKeyDataInvalid;
        case F::DeviceFailure: return error.code() == kKeyPadAmbiguity;
        default: return false;
    }
}

}  // namespace

std::span<const core::Row> WrapKeyContextError::table() noexcept { return wrap_key_context::kRows; }

UnwrapError rsa_pkcs_unwrap_error_from_firmware_error(const core::FirmwareError& error) {
    // Decided before anything is logged: on this branch neither the HSM's text nor its code
    // reaches the log or the returned error. A new refusal that depends on the blob has to be
    // added to the predicate, or it would be logged and mapped in detail.
    if (rsa_pkcs_unwrap_refusal_may_depend_on_blob(error)) {
        platform::log(platform::LogLevel::err, kRsaPkcsUnwrapLogTarget, "{}", kRsaPkcsUnwrapRefused);
        return core::to_operation_error<UnwrapError>(core::DataError(core::DataErrorKind::DataInvalid));
    }
    platform::log(platform::LogLevel::err, kRsaPkcsUnwrapLogTarget, "{}", error.display());
    return unwrap_error_by_firmware_table(error);
}

UnwrapError rsa_oaep_unwrap_error_from_firmware_error(core::FirmwareError error) {
    using F = core::FirmwareErrorKind;
    switch (error.kind()) {
        case F::FunctionFailed:
        case F::KeyNotPermitted:
        case F::DeviceFailure:
        case F::UserNotLoggedIn:
        case F::InvalidObject:
        case F::InvalidKey:
        case F::KeyNotFound:
        case F::UnwrappingKeyInvalid:
        case F::AttributeValueInvalid:
        case F::AttributeTypeInvalid:
        case F::AttributeReadOnly:
        case F::TemplateInconsistent:
        case F::TokenNotPresent:
        case F::InvalidInputData:
            // Logged before the error is moved into the table lookup, which may leave it empty.
            platform::log(platform::LogLevel::err, kRsaOaepUnwrapLogTarget, "{}", error.display());
            return unwrap_error_by_firmware_table(std::move(error));
        // Two firmware kinds merge into one key-usage error here, without passing through the
        // table.
        case F::KeyTypeInconsistent:
        case F::UnwrappingKeyInconsistent:
            return core::to_operation_error<UnwrapError>(core::KeyUsageError(core::KeyUsageErrorKind::KeyTypeInconsistent));
        default: break;
    }
    // Kinds not listed above take the general conversion of a firmware error and leave no log line
    // here.
    return core::to_operation_error<UnwrapError>(std::move(error));
}

}  // namespace velmora::session
