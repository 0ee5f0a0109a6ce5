/*
 * Translates firmware errors into the errors callers of AES CTR, AES GCM and GCM key wrapping
 * receive, and holds the message tables of the two setup errors. Each mapping tries the shared
 * rows first and then its own switch; GCM decryption looks for a tag mismatch before either. A
 * translated error loses the firmware detail, so that text is logged before returning. An error
 * without a row is moved whole into an internal error and returned without logging here.
 */
#include "session/records/aes_stream_errors.hpp"

#include <optional>
#include <utility>

#include "core/return_codes.hpp"
#include "platform/log.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

using core::Row;
using core::rows_complete;

namespace {

namespace aes_ctr_setup {
using Kind = AesCtrSetupErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Device),   VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Mechanism),      VELMORA_SHARED_ROW(Provider),
};
// Checked while compiling, so a table that rows_complete does not accept stops the build.
static_assert(rows_complete<Kind::Provider>(kRows));
}  // namespace aes_ctr_setup

namespace aes_gcm_setup {
using Kind = AesGcmSetupErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_ROW(IvRequired, "An IV is required for AES GCM decryption", No, No),
    VELMORA_ROW(TagLengthRequired, "A tag length is required", No, No),
    VELMORA_ROW(TagLengthInvalid, "{}", No, No),
    VELMORA_ROW(IvNotZero, "{}", No, No),
    VELMORA_ROW(InvalidIvLength, "{}", No, No),
    VELMORA_SHARED_ROW(Data),
};
static_assert(rows_complete<Kind::Data>(kRows));
}  // namespace aes_gcm_setup

using F = core::FirmwareErrorKind;
using K = core::KeyUsageErrorKind;

// Err appears only in the return type and cannot be deduced, so each call has to name it.
template <class Err>
Err key_usage_of(K kind) {
    return core::to_operation_error<Err>(core::KeyUsageError(kind));
}

// The rows all four mappings share.
template <class Err>
std::optional<Err> shared_row_of(const core::FirmwareError& error) {
    // An empty result means "no shared row", not success; the caller then goes on to its own rows.
    switch (error.kind()) {
        case F::FunctionFailed:
            return core::to_operation_error<Err>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        // This takes in DeviceFailure whatever its code, including a GCM tag mismatch, so a
        // mapping that treats one code differently must test for it before calling here.
        case F::DeviceFailure: return core::to_operation_error<Err>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case F::Throttled: return core::to_operation_error<Err>(core::DeviceError(core::DeviceErrorKind::Throttled));
        case F::UserNotLoggedIn:
            return core::to_operation_error<Err>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        case F::KeyTypeInconsistent: return key_usage_of<Err>(K::KeyTypeInconsistent);
        default: return std::nullopt;
    }
}

std::optional<AesCtrError> ctr_row_of(const core::FirmwareError& error, bool decrypt) {
    if (auto shared = shared_row_of<AesCtrError>(error)) return shared;
    switch (error.kind()) {
        case F::KeyNotPermitted: return key_usage_of<AesCtrError>(K::KeyFunctionNotPermitted);
        case F::InvalidKey:
        case F::KeyNotFound: return key_usage_of<AesCtrError>(K::KeyHandleInvalid);
        case F::InvalidInputData:
            // Bad input data is blamed on the caller only when decrypting. When encrypting it has
            // no row, and ctr_error turns it into an internal error.
            if (!decrypt) return std::nullopt;
            return core::to_operation_error<AesCtrError>(core::DataError(core::DataErrorKind::DataInvalid));
        default: return std::nullopt;
    }
}

// The error is taken by value, but the row lookup only reads it. It is moved from solely on the
// path that returns at once, so the log call below still sees it intact.
AesCtrError ctr_error(core::FirmwareError error, bool decrypt) {
    auto mapped = ctr_row_of(error, decrypt);
    if (!mapped) return core::to_operation_error<AesCtrError>(core::ProviderError::internal(std::move(error)));
    platform::log(platform::LogLevel::err, decrypt ? kAesCtrDecryptLogTarget : kAesCtrEncryptLogTarget, "{}",
                  error.display());
    // Without the move, the dereferenced optional would be copied into the result.
    return std::move(*mapped);
}

}  // namespace

bool is_gcm_tag_mismatch(const core::FirmwareError& error) noexcept {
    // Both parts are needed: the kind alone covers other device failures, which must stay device
    // errors, and the code is compared only within that kind.
    return error.kind() == F::DeviceFailure &&
           error.code() == static_cast<std::uint32_t>(core::RetCode::RET_TAG_MISMATCH);
}

// The rows have static storage, so the returned span stays valid for the life of the program.
std::span<const Row> AesCtrSetupError::table() noexcept { return aes_ctr_setup::kRows; }
std::span<const Row> AesGcmSetupError::table() noexcept { return aes_gcm_setup::kRows; }

AesCtrError aes_ctr_encrypt_error_from_firmware_error(core::FirmwareError error) {
    return ctr_error(std::move(error), false);
}

AesCtrError aes_ctr_decrypt_error_from_firmware_error(core::FirmwareError error) {
    return ctr_error(std::move(error), true);
}

AesGcmError aes_gcm_encrypt_error_from_firmware_error(core::FirmwareError error) {
    // Kept as an optional so that the shared rows and the switch below fill the same variable and
    // meet at one log call.
    auto mapped = shared_row_of<AesGcmError>(error);
    if (!mapped) {
        switch (error.kind()) {
            case F::BadArguments: mapped = core::arguments_bad<AesGcmError>(); break;
            case F::KeyNotPermitted: mapped = key_usage_of<AesGcmError>(K::KeyFunctionNotPermitted); break;
            case F::InvalidKey:
            case F::KeyNotFound: mapped = key_usage_of<AesGcmError>(K::KeyHandleInvalid); break;
            // Returns before the log line, because error has been moved from and must not be read
            // again.
            default: return core::internal_error<AesGcmError>(std::move(error));
        }
    }
    platform::log(platform::LogLevel::err, kAesGcmEncryptLogTarget, "{}", error.display());
    return std::move(*mapped);
}

AesGcmError aes_gcm_decrypt_error_from_firmware_error(core::FirmwareError error) {
    // A tag that does not check out is the caller's data, not a failing device.
    std::optional<AesGcmError> mapped;
    // Must come before the shared rows. A DeviceFailure carrying RET_TAG_MISMATCH becomes
    // DataInvalid; with another code it falls to the shared row and becomes DeviceError.
    if (is_gcm_tag_mismatch(error)) {
        mapped = core::to_operation_error<AesGcmError>(core::DataError(core::DataErrorKind::DataInvalid));
    } else {
        mapped = shared_row_of<AesGcmError>(error);
    }
    if (!mapped) {
        switch (error.kind()) {
            case F::BadArguments: mapped = core::arguments_bad<AesGcmError>(); break;
            // Gives the same DataInvalid as a tag mismatch, so only the logged firmware text tells
            // the two apart.
            case F::InvalidInputData:
                mapped = core::to_operation_error<AesGcmError>(core::DataError(core::DataErrorKind::DataInvalid));
                break;
            default: return core::internal_error<AesGcmError>(std::move(error));
        }
    }
    platform::log(platform::LogLevel::err, kAesGcmDecryptLogTarget, "{}", error.display());
    return std::move(*mapped);
}

WrapKeyError aes_gcm_wrap_error_from_firmware_error(core::FirmwareError error) {
    auto mapped = shared_row_of<WrapKeyError>(error);
    if (!mapped) {
        switch (error.kind()) {
            case F::KeyNotPermitted: mapped = key_usage_of<WrapKeyError>(K::KeyFunctionNotPermitted); break;
            // Three firmware kinds become one KeyHandleInvalid; the log line keeps which one it
            // was.
            case F::InvalidObject:
            case F::InvalidKey:
            case F::KeyNotFound: mapped = key_usage_of<WrapKeyError>(K::KeyHandleInvalid); break;
            case F::InvalidKeyLength:
            case F::KeySize: mapped = key_usage_of<WrapKeyError>(K::KeySizeRange); break;
            // Ends in the same KeyTypeInconsistent as the shared row for the firmware kind of that
            // name.
            case F::WrappingKeyInconsistent: mapped = key_usage_of<WrapKeyError>(K::KeyTypeInconsistent); break;
            // This and the next two cases use kinds that WrapKeyError itself defines, so they are
            // built directly instead of being converted from a core error.
            case F::UnextractableKey: mapped = WrapKeyError(WrapKeyError::Kind::KeyUnextractable); break;
            case F::Policy: mapped = WrapKeyError(WrapKeyError::Kind::MismatchWrapTemplate); break;
            case F::WrappingKeyInvalid: mapped = WrapKeyError(WrapKeyError::Kind::WrappingKeyInvalid); break;
            default: return core::to_operation_error<WrapKeyError>(core::ProviderError::internal(std::move(error)));
        }
    }
    platform::log(platform::LogLevel::err, kAesGcmWrapLogTarget, "{}", error.display());
    return std::move(*mapped);
}

}  // namespace velmora::session
