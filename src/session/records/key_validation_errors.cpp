/*
 * Turns a failed key-usage probe into the error that the session reports. The CMAC, verify and
 * encrypt/decrypt converters pick a mapping column and a log target, then pass the failure to
 * from_probe and on to from_firmware. There a policy refusal and throttling are settled before the
 * named_row table, and whatever has no row ends as an internal provider error. The EC and ML-DSA
 * sign converters go through from_sign_probe and sign_row instead, where the leftover is an
 * UnexpectedFailure holding text. RSA PKCS signing has a switch of its own. No state is kept
 * between calls.
 */
#include "session/records/key_validation_errors.hpp"

#include <optional>
#include <utility>

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

using core::Row;
using core::rows_complete;
using platform::LogLevel;

namespace {

namespace key_validation {
using Kind = KeyValidationErrorKind;
// These are all shared rows, which give just the name of the kind, so no message text or flag is
// set in this table.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Provider),
};
// Checked at compile time, so a table that does not pass rows_complete stops the build. The
// argument is the last kind KeyValidationError declares.
static_assert(rows_complete<Kind::Provider>(kRows));
}  // namespace key_validation

namespace key_validation_map {

using FwKind = core::FirmwareErrorKind;

// The mappings differ in a few rows only; one table with a column per mapping. The ECDSA
// and EdDSA verify columns are the CMAC one but for a policy refusal.
enum class Column : std::uint8_t { Cmac, EcdsaVerify, EddsaVerify, EncryptDecrypt };

// The bare kind is wrapped in a KeyUsageError first, because the conversion starts from an error
// block.
KeyValidationError key_usage(core::KeyUsageErrorKind kind) {
    return core::to_operation_error<KeyValidationError>(core::KeyUsageError(kind));
}

// Takes the box by value so that a firmware error and the outcome of an unexpected success can
// both be moved in; a FirmwareError argument converts to the box at the call.
KeyValidationError internal(core::InnerErrorBox value) {
    return core::to_operation_error<KeyValidationError>(core::ProviderError::internal(std::move(value)));
}

// The named rows; nothing for the rows that are internal errors without a log.
std::optional<KeyValidationError> named_row(const core::FirmwareError& error, Column column) {
    using core::KeyUsageErrorKind;
    // The one column test in this switch: Cmac, EcdsaVerify and EddsaVerify get the same answer
    // for every kind, since from_firmware settles their policy difference before it calls this.
    const bool encrypt_decrypt = column == Column::EncryptDecrypt;
    switch (error.kind()) {
        case FwKind::FunctionFailed:
            // An empty result sends the error back to from_firmware, which boxes it as internal
            // and writes no log line.
            if (encrypt_decrypt) return std::nullopt;
            return core::to_operation_error<KeyValidationError>(
                core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case FwKind::KeyNotPermitted: return key_usage(KeyUsageErrorKind::KeyFunctionNotPermitted);
        case FwKind::InvalidKey:
            // InvalidKey reads as KeyFunctionNotPermitted in the EncryptDecrypt column and as
            // KeyHandleInvalid in the other three.
            return key_usage(encrypt_decrypt ? KeyUsageErrorKind::KeyFunctionNotPermitted
                                             : KeyUsageErrorKind::KeyHandleInvalid);
        case FwKind::InvalidObject:
        case FwKind::KeyNotFound: return key_usage(KeyUsageErrorKind::KeyHandleInvalid);
        case FwKind::InvalidKeyLength: return key_usage(KeyUsageErrorKind::KeySizeRange);
        case FwKind::KeySize:
            // The two size errors part here: InvalidKeyLength is KeySizeRange in every column,
            // KeySize only outside EncryptDecrypt.
            if (encrypt_decrypt) return std::nullopt;
            return key_usage(KeyUsageErrorKind::KeySizeRange);
        case FwKind::KeyTypeInconsistent: return key_usage(KeyUsageErrorKind::KeyTypeInconsistent);
        case FwKind::DeviceFailure:
            return core::to_operation_error<KeyValidationError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case FwKind::UserNotLoggedIn:
            return core::to_operation_error<KeyValidationError>(
                core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        case FwKind::LoginPending:
            // The split runs the other way from FunctionFailed and KeySize: EncryptDecrypt has the
            // named answer and the other columns fall back to internal.
            if (!encrypt_decrypt) return std::nullopt;
            return core::to_operation_error<KeyValidationError>(
                core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        // A Policy error of the Cmac and EncryptDecrypt columns lands here, as does any other kind
        // without a row.
        default: return std::nullopt;
    }
}

// Owns the error by value. The earlier steps only read it, and it is moved once, into the internal
// error when no row matched.
KeyValidationError from_firmware(core::FirmwareError error, Column column, std::string_view target) {
    const bool verify = column == Column::EcdsaVerify || column == Column::EddsaVerify;
    // Must come before named_row, which has no Policy row and would leave the refusal internal.
    // For example, Policy with EcdsaVerify logs the inner code and gives operation_not_implemented
    // with "Ecdsa verify on HSM."; Policy with Cmac skips this block and ends as internal.
    if (verify && error.kind() == FwKind::Policy) {
        platform::log(LogLevel::err, target, "HSM policy error. Inner code: {}", error.code());
        return core::to_operation_error<KeyValidationError>(core::ProviderError::operation_not_implemented(
            column == Column::EcdsaVerify ? "Ecdsa verify on HSM." : "EdDSA Verify on HSM."));
    }
    // A cluster still busy once the driver's retries are spent is not an internal error.
    if (error.kind() == FwKind::Throttled) {
        // The firmware text is logged here because the device error built next takes only a kind
        // and does not carry it.
        platform::log(LogLevel::err, target, "{}", error.display());
        return core::to_operation_error<KeyValidationError>(core::DeviceError(core::DeviceErrorKind::Throttled));
    }
    auto named = named_row(error, column);
    if (!named) return internal(std::move(error));
    // Logged only once a row has matched, so an unmapped error leaves no line here and keeps its
    // detail in the boxed error instead.
    platform::log(LogLevel::err, target, "{}", error.display());
    // The function returns the value and not the optional, so the move spares a copy of the error
    // inside it.
    return std::move(*named);
}

KeyValidationError from_probe(ProbeFailure failure, Column column, std::string_view target) {
    // The outcome is moved out of the variant without a log line. The variant has two
    // alternatives, so past this point std::get finds the firmware error.
    if (auto* unexpected = std::get_if<UnexpectedSuccess>(&failure)) return internal(std::move(unexpected->outcome));
    return from_firmware(std::get<core::FirmwareError>(std::move(failure)), column, target);
}

// The sign probes' shared table; nothing for the firmware errors that stay unexpected.
template <class Op>
std::optional<Op> sign_row(const core::FirmwareError& error) {
    using core::KeyUsageErrorKind;
    const auto key_usage_of = [](KeyUsageErrorKind kind) {
        return core::to_operation_error<Op>(core::KeyUsageError(kind));
    };
    // Unlike named_row, this table has no row for FunctionFailed or LoginPending; both come back
    // empty and become UnexpectedFailure.
    switch (error.kind()) {
        case FwKind::KeyNotPermitted: return key_usage_of(KeyUsageErrorKind::KeyFunctionNotPermitted);
        case FwKind::DeviceFailure: return core::to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case FwKind::UserNotLoggedIn:
            return core::to_operation_error<Op>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        case FwKind::InvalidObject:
        case FwKind::InvalidKey:
        case FwKind::KeyNotFound: return key_usage_of(KeyUsageErrorKind::KeyHandleInvalid);
        case FwKind::InvalidKeyLength:
        case FwKind::KeySize: return key_usage_of(KeyUsageErrorKind::KeySizeRange);
        case FwKind::KeyTypeInconsistent: return key_usage_of(KeyUsageErrorKind::KeyTypeInconsistent);
        case FwKind::QuorumFailed:
            // The test is made at compile time for each Op, so an error type without a
            // QuorumRequired kind still compiles and takes the empty result below.
            if constexpr (requires { Op::Kind::QuorumRequired; }) return Op(Op::Kind::QuorumRequired);
            return std::nullopt;
        default: return std::nullopt;
    }
}

// A cluster still busy once the driver's retries are spent: the device's throttling, not an
// unexpected failure of the key.
template <class Op>
std::optional<Op> throttled_sign_probe(const SignProbeFailure& failure) {
    // Reads the failure through a pointer and leaves it intact, so from_sign_probe can go on using
    // it when this returns nothing. Any outcome other than a firmware error gives null here.
    const auto* firmware = std::get_if<core::FirmwareError>(&failure);
    if (firmware == nullptr || firmware->kind() != FwKind::Throttled) return std::nullopt;
    platform::log(LogLevel::err, kSignVerifyValidationLogTarget, "{}", firmware->display());
    return core::to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Throttled));
}

// Throttling is tried first, since sign_row has no row for it and would leave it an
// UnexpectedFailure. For example, KeySize is logged and becomes KeySizeRange, while FunctionFailed
// is not logged and becomes UnexpectedFailure with the firmware error's text.
template <class Op>
Op from_sign_probe(SignProbeFailure failure) {
    if (auto throttled = throttled_sign_probe<Op>(failure)) return std::move(*throttled);
    auto unexpected = [](std::string reason) { return Op(Op::Kind::UnexpectedFailure, {core::Field::text(std::move(reason))}); };
    // Only the display text goes on; the boxed error itself is not kept in the result.
    if (auto* other = std::get_if<core::InnerErrorBox>(&failure)) return unexpected((*other)->display());
    const auto& firmware = std::get<core::FirmwareError>(failure);
    auto named = sign_row<Op>(firmware);
    if (!named) return unexpected(firmware.display());
    platform::log(LogLevel::err, kSignVerifyValidationLogTarget, "{}", firmware.display());
    return std::move(*named);
}

// Logs before the switch, so a firmware error that ends as internal is logged too, unlike in
// from_firmware. The log must also stay ahead of the default case, which moves the error away.
RsaPkcsSignError rsa_pkcs_from_firmware(core::FirmwareError error) {
    using core::KeyUsageErrorKind;
    platform::log(LogLevel::err, kSignVerifyValidationLogTarget, "Rsa pkcs operation received firmware error: {}",
                  error.display());
    const auto key_usage_of = [](KeyUsageErrorKind kind) {
        return core::to_operation_error<RsaPkcsSignError>(core::KeyUsageError(kind));
    };
    switch (error.kind()) {
        case FwKind::FunctionFailed:
            return core::to_operation_error<RsaPkcsSignError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case FwKind::KeyNotPermitted: return key_usage_of(KeyUsageErrorKind::KeyFunctionNotPermitted);
        case FwKind::DeviceFailure:
            return core::to_operation_error<RsaPkcsSignError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case FwKind::UserNotLoggedIn:
            return core::to_operation_error<RsaPkcsSignError>(
                core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        case FwKind::InvalidObject:
        case FwKind::InvalidKey:
        case FwKind::KeyNotFound: return key_usage_of(KeyUsageErrorKind::KeyHandleInvalid);
        case FwKind::InvalidKeyLength:
        case FwKind::KeySize: return key_usage_of(KeyUsageErrorKind::KeySizeRange);
        case FwKind::KeyTypeInconsistent: return key_usage_of(KeyUsageErrorKind::KeyTypeInconsistent);
        // Throttled needs a row of its own here, because this path does not pass through
        // throttled_sign_probe.
        case FwKind::Throttled:
            return core::to_operation_error<RsaPkcsSignError>(core::DeviceError(core::DeviceErrorKind::Throttled));
        default:
            return core::to_operation_error<RsaPkcsSignError>(core::ProviderError::internal(std::move(error)));
    }
}

}  // namespace key_validation_map

}  // namespace

// The rows have static storage, so the returned span stays valid for the whole run.
std::span<const Row> KeyValidationError::table() noexcept { return key_validation::kRows; }

KeyValidationError cmac_sign_validation_error_from_firmware_error(ProbeFailure failure) {
    return key_validation_map::from_probe(std::move(failure), key_validation_map::Column::Cmac,
                                          kSignVerifyValidationLogTarget);
}

// Uses the same column and log target as the sign converter above, so one failure gives the same
// error and the same log line from both.
KeyValidationError cmac_verify_validation_error_from_firmware_error(ProbeFailure failure) {
    return key_validation_map::from_probe(std::move(failure), key_validation_map::Column::Cmac,
                                          kSignVerifyValidationLogTarget);
}

KeyValidationError ecdsa_verify_validation_error_from_firmware_error(ProbeFailure failure) {
    return key_validation_map::from_probe(std::move(failure), key_validation_map::Column::EcdsaVerify,
                                          kSignVerifyValidationLogTarget);
}

KeyValidationError eddsa_verify_validation_error_from_firmware_error(ProbeFailure failure) {
    return key_validation_map::from_probe(std::move(failure), key_validation_map::Column::EddsaVerify,
                                          kSignVerifyValidationLogTarget);
}

KeyValidationError encrypt_decrypt_validation_error_from_firmware_error(ProbeFailure failure) {
    return key_validation_map::from_probe(std::move(failure), key_validation_map::Column::EncryptDecrypt,
                                          kEncryptDecryptValidationLogTarget);
}

// Takes a firmware error directly, so there is no plain-success case and from_probe is skipped.
// With the Cmac column, FunctionFailed becomes a named provider error here, where
// encrypt_decrypt_validation_error_from_firmware_error makes it internal.
KeyValidationError encrypt_decrypt_validation_code_to_error(core::FirmwareError error) {
    return key_validation_map::from_firmware(std::move(error), key_validation_map::Column::Cmac,
                                             kEncryptDecryptValidationLogTarget);
}

EcSignValidationError ec_sign_validation_error_from_response_error(SignProbeFailure failure) {
    return key_validation_map::from_sign_probe<EcSignValidationError>(std::move(failure));
}

MldsaSignValidationError mldsa_sign_validation_error_from_response_error(SignProbeFailure failure) {
    return key_validation_map::from_sign_probe<MldsaSignValidationError>(std::move(failure));
}

// Keeps the boxed outcome inside the internal error, where from_sign_probe would reduce it to
// text.
RsaPkcsSignError rsa_pkcs_error_from_request_error(SignProbeFailure failure) {
    if (auto* other = std::get_if<core::InnerErrorBox>(&failure)) {
        return core::to_operation_error<RsaPkcsSignError>(core::ProviderError::internal(std::move(*other)));
    }
    return key_validation_map::rsa_pkcs_from_firmware(std::get<core::FirmwareError>(std::move(failure)));
}

// payload_error can return null, so the pointer is tested before its text is read.
MldsaSignValidationError mldsa_sign_validation_error_from_builder_error(const codec::MldsaSignInitRequestError& error) {
    const auto* inner = error.payload_error();
    return MldsaSignValidationError(MldsaSignValidationErrorKind::UnexpectedFailure,
                                    {core::Field::text(inner != nullptr ? inner->display() : error.display())});
}

}  // namespace velmora::session
