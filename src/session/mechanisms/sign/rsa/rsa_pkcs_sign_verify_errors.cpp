/*
 * Translates failures met while signing or verifying with RSA PKCS#1 v1.5 into the error types the
 * caller sees. Failures enter from the connection lookup, the request builders, the HSM's answer,
 * the digest and the encoding, and each public function hands its error to a template shared by
 * both directions or maps it on the spot. A cause the caller can act on becomes a specific kind
 * such as KeyUsage or Device; the rest is kept whole as the payload of an internal error. Some
 * mappings log the original first, since the kind returned no longer carries its text.
 */
#include "session/mechanisms/sign/rsa/rsa_pkcs_sign_verify_errors.hpp"

#include <utility>

#include "platform/log.hpp"
#include "session/core/digest_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/sign_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/mechanism_errors.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;
using provider::GetHsmConnectionErrorKind;

namespace {

using core::FirmwareErrorKind;
using core::KeyUsageErrorKind;
using core::Row;
using core::rows_complete;
using core::to_operation_error;
using platform::LogLevel;

namespace rsa_pkcs_setup {
using Kind = RsaPkcsSignSetupErrorKind;
// One table serves both the sign and the verify set-up errors, so a kind added to either enum has
// to be added to the other at the same position and given its row here.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Mechanism),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(InternalError),
};
}  // namespace rsa_pkcs_setup

namespace rsa_pkcs_signature_length {
using Kind = RsaPkcsSignatureLengthErrorKind;
// The placeholders are filled by position, signature length first: fields 257 and 256 read as a
// signature of 257 bytes for a modulus of 256 bytes.
constexpr Row kRows[] = {
    VELMORA_ROW(LongerThanModulus, "The HSM returned a signature of {} bytes for a modulus of {} bytes.", Yes, No),
};
}  // namespace rsa_pkcs_signature_length

template <class Op>
Op rsa_pkcs_conv_key_usage(KeyUsageErrorKind kind) {
    return to_operation_error<Op>(core::KeyUsageError(kind));
}

template <class Op>
Op rsa_pkcs_conv_data_len_range() {
    return to_operation_error<Op>(core::DataError(core::DataErrorKind::DataLenRange));
}

// A lookup that finds no matching HSM is reported as an invalid key handle, not as a device fault;
// every other lookup failure becomes Disconnected. Nothing is logged here, so a caller wanting a
// line writes it before calling.
template <class Op>
Op rsa_pkcs_conv_from_lookup(const GetHsmConnectionError& error) {
    if (error.kind() == GetHsmConnectionErrorKind::NoMatchingHsmFound) {
        return rsa_pkcs_conv_key_usage<Op>(KeyUsageErrorKind::KeyHandleInvalid);
    }
    return to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

// The two columns differ only where the data or the signature is to blame.
template <class Op>
Op rsa_pkcs_conv_from_firmware(core::FirmwareError error) {
    // Tells the directions apart by whether the error type's Kind has SignatureInvalid. In a
    // template the requires expression gives false for a type without that name instead of failing
    // to compile, so no extra template flag is needed.
    constexpr bool verification = requires { Op::Kind::SignatureInvalid; };
    switch (error.kind()) {
        case FirmwareErrorKind::FunctionFailed:
            return to_operation_error<Op>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case FirmwareErrorKind::KeyNotPermitted:
            return rsa_pkcs_conv_key_usage<Op>(KeyUsageErrorKind::KeyFunctionNotPermitted);
        case FirmwareErrorKind::DeviceFailure:
            return to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case FirmwareErrorKind::Throttled: return to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Throttled));
        case FirmwareErrorKind::BadArguments: return core::arguments_bad<Op>();
        // The same status blames the signature when verifying and the data when signing. The
        // choice has to be `if constexpr`: an ordinary `if` would also compile the
        // SignatureDataLenRange branch for an error type that has no such kind.
        case FirmwareErrorKind::InvalidLength:
            if constexpr (verification) {
                return Op(Op::Kind::SignatureDataLenRange);
            } else {
                return rsa_pkcs_conv_data_len_range<Op>();
            }
        case FirmwareErrorKind::UserNotLoggedIn:
            return to_operation_error<Op>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        case FirmwareErrorKind::InvalidObject:
        case FirmwareErrorKind::InvalidKey:
        case FirmwareErrorKind::KeyNotFound: return rsa_pkcs_conv_key_usage<Op>(KeyUsageErrorKind::KeyHandleInvalid);
        case FirmwareErrorKind::InvalidKeyLength:
        case FirmwareErrorKind::KeySize: return rsa_pkcs_conv_key_usage<Op>(KeyUsageErrorKind::KeySizeRange);
        case FirmwareErrorKind::KeyTypeInconsistent:
            return rsa_pkcs_conv_key_usage<Op>(KeyUsageErrorKind::KeyTypeInconsistent);
        // When verifying, rejected input means the signature does not match, an ordinary outcome
        // and not an internal fault. When signing there is no signature to blame, so control falls
        // through to the default.
        case FirmwareErrorKind::InvalidInputData:
            if constexpr (verification) return Op(Op::Kind::SignatureInvalid);
            [[fallthrough]];
        // Statuses without a case of their own end here and keep the firmware error as payload, so
        // a newly added status turns into an internal error until it is given a case above.
        default: return core::internal_error<Op>(std::move(error));
    }
}

// An unreadable answer is boxed without a line; a firmware status is logged, then mapped.
template <class Op>
Op rsa_pkcs_conv_from_response(codec::RsaPkcsResponseError error, std::string_view target, bool with_prefix) {
    // Stays null both for another kind of response error and for a payload of a different type;
    // either way the whole response error is boxed below.
    const auto* firmware = error.kind() == codec::RsaPkcsResponseErrorKind::FirmwareError
                               ? error.payload_as<core::FirmwareError>()
                               : nullptr;
    if (firmware == nullptr) return core::internal_error<Op>(std::move(error));
    // The pointer is to const and leads into `error`, so the status is copied out to have an
    // object that can be logged and then moved into the mapping.
    core::FirmwareError held = *firmware;
    if (with_prefix) {
        platform::log(LogLevel::err, target, "Rsa pkcs sign operation received firmware error: {}", held.display());
    } else {
        platform::log(LogLevel::err, target, "{}", held.display());
    }
    return rsa_pkcs_conv_from_firmware<Op>(std::move(held));
}

// Set-up counterpart of the digest mapping for running operations. Mechanism and session failures
// are logged because their replacement kinds drop the digest error; provider and unlisted failures
// keep it as payload and need no line. A missing login is passed on as such, without a log entry.
template <class Setup>
Setup rsa_pkcs_conv_setup_from_digest(DigestError error, std::string_view target) {
    switch (error.kind()) {
        case DigestErrorKind::InvalidMechanismError:
        case DigestErrorKind::UnsupportedMechanismError:
            platform::log(LogLevel::err, target, "{}", error.display());
            return to_operation_error<Setup>(core::MechanismError(core::MechanismErrorKind::MechanismInvalid));
        case DigestErrorKind::InvalidSessionError:
            platform::log(LogLevel::err, target, "{}", error.display());
            return to_operation_error<Setup>(core::SessionError(core::SessionErrorKind::SessionHandleInvalid));
        case DigestErrorKind::ProviderError:
            return to_operation_error<Setup>(core::ProviderError::internal(std::move(error)));
        case DigestErrorKind::UserNotLoggedIn:
            return to_operation_error<Setup>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        default: return core::internal_error<Setup>(std::move(error));
    }
}

}  // namespace

std::span<const Row> RsaPkcsSignSetupError::table() noexcept { return rsa_pkcs_setup::kRows; }
std::span<const Row> RsaPkcsVerifySetupError::table() noexcept { return rsa_pkcs_setup::kRows; }
std::span<const Row> RsaPkcsSignatureLengthError::table() noexcept { return rsa_pkcs_signature_length::kRows; }
static_assert(rows_complete<RsaPkcsSignSetupErrorKind::InternalError>(rsa_pkcs_setup::kRows));
// The shared table fits the verify enum only while both enums number their kinds alike. This
// compares just the last kind, so two kinds swapped in the middle of one enum would still compile;
// keep the order equal by hand.
static_assert(static_cast<int>(RsaPkcsVerifySetupErrorKind::InternalError) ==
              static_cast<int>(RsaPkcsSignSetupErrorKind::InternalError));

// ---------------------------------------------------------------- connection lookup
RsaPkcsSignError rsa_pkcs_sign_error_from_connection_lookup(const GetHsmConnectionError& error) {
    return rsa_pkcs_conv_from_lookup<RsaPkcsSignError>(error);
}

// Unlike the sign counterpart, this logs the lookup error before mapping it, because the result
// keeps only the kind.
RsaPkcsVerifyError rsa_pkcs_verify_error_from_connection_lookup(const GetHsmConnectionError& error) {
    platform::log(LogLevel::err, kRsaPkcsVerifyErrorLogTarget, "GetHsmConnectionError in RsaPkcsVerify: {}",
                  error.display());
    return rsa_pkcs_conv_from_lookup<RsaPkcsVerifyError>(error);
}

// ---------------------------------------------------------------- request builders
RsaPkcsSignError rsa_pkcs_sign_error_from_request_creation(codec::CreateRsaPkcsSignRequestError error) {
    using K = codec::CreateRsaPkcsSignRequestErrorKind;
    // Data too long for the request gives the same DataLenRange as the firmware's InvalidLength
    // does when signing, so the caller sees one error whether the host or the HSM refused the
    // length. An oversized modulus is blamed on the key.
    switch (error.kind()) {
        case K::DataBufferTooLarge:
            platform::log(LogLevel::err, kRsaPkcsSignErrorLogTarget, "{}", error.display());
            return rsa_pkcs_conv_data_len_range<RsaPkcsSignError>();
        case K::ModulusSizeTooLarge:
            platform::log(LogLevel::err, kRsaPkcsSignErrorLogTarget, "{}", error.display());
            return rsa_pkcs_conv_key_usage<RsaPkcsSignError>(KeyUsageErrorKind::KeySizeRange);
        default: return core::internal_error<RsaPkcsSignError>(std::move(error));
    }
}

RsaPkcsVerifyError rsa_pkcs_verify_error_from_request_creation(codec::CreateRsaPkcsVerifyRequestError error) {
    using K = codec::CreateRsaPkcsVerifyRequestErrorKind;
    // A wrong data length is charged to the signature, matching the firmware's InvalidLength when
    // verifying, while oversized buffers count as bad arguments.
    switch (error.kind()) {
        case K::InvalidDataLength:
            platform::log(LogLevel::err, kRsaPkcsVerifyErrorLogTarget, "{}", error.display());
            return RsaPkcsVerifyError(RsaPkcsVerifyErrorKind::SignatureDataLenRange);
        case K::DataBufferTooLarge:
        case K::PlaintextLengthTooLarge:
            platform::log(LogLevel::err, kRsaPkcsVerifyErrorLogTarget, "{}", error.display());
            return core::arguments_bad<RsaPkcsVerifyError>();
        default: return core::internal_error<RsaPkcsVerifyError>(std::move(error));
    }
}

// ---------------------------------------------------------------- the HSM's answers
RsaPkcsSignError rsa_pkcs_sign_error_from_firmware_error(codec::RsaPkcsResponseError error) {
    return rsa_pkcs_conv_from_response<RsaPkcsSignError>(std::move(error), kRsaPkcsSignErrorLogTarget, true);
}

RsaPkcsVerifyError rsa_pkcs_verify_error_from_firmware_error(codec::RsaPkcsResponseError error) {
    return rsa_pkcs_conv_from_response<RsaPkcsVerifyError>(std::move(error), kRsaPkcsVerifyErrorLogTarget, false);
}

// ---------------------------------------------------------------- digests and DigestInfo
RsaPkcsSignSetupError rsa_pkcs_sign_setup_error_from_digest_error(DigestError error) {
    return rsa_pkcs_conv_setup_from_digest<RsaPkcsSignSetupError>(std::move(error), kRsaPkcsSignErrorLogTarget);
}

RsaPkcsVerifySetupError rsa_pkcs_verify_setup_error_from_digest_error(DigestError error) {
    return rsa_pkcs_conv_setup_from_digest<RsaPkcsVerifySetupError>(std::move(error), kRsaPkcsVerifyErrorLogTarget);
}

// Maps a digest failure during a running operation. A missing login is looked for inside the
// wrapped digest error, so the caller can tell it from an internal fault.
template <class Op>
Op rsa_pkcs_error_from_digest_error(DigestStreamError error) {
    if (error.kind() == DigestStreamErrorKind::Digest) {
        if (const auto* digest = error.payload_as<DigestError>()) {
            if (digest->kind() == DigestErrorKind::UserNotLoggedIn) {
                return to_operation_error<Op>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
            }
            // Copies the inner error out of the const payload, so the result carries the digest
            // error itself without its stream wrapper.
            return core::internal_error<Op>(DigestError(*digest));
        }
    }
    // Also reached when the kind is Digest but the payload is not a DigestError; the stream error
    // is then kept whole under a provider error.
    return to_operation_error<Op>(core::ProviderError::internal(std::move(error)));
}
// The template body lives in this source file, so other translation units can link only against
// the instantiations listed here. A further error type needs its own line or the link fails.
template RsaPkcsSignError rsa_pkcs_error_from_digest_error<RsaPkcsSignError>(DigestStreamError error);
template RsaPkcsVerifyError rsa_pkcs_error_from_digest_error<RsaPkcsVerifyError>(DigestStreamError error);

RsaPkcsSignError rsa_pkcs_sign_error_from_digest_step_error(DigestStreamError error) {
    return rsa_pkcs_error_from_digest_error<RsaPkcsSignError>(std::move(error));
}

RsaPkcsSignError rsa_pkcs_sign_error_from_encoding_error(encoding::X509SignatureError error) {
    return core::internal_error<RsaPkcsSignError>(std::move(error));
}

RsaPkcsVerifyError rsa_pkcs_verify_error_from_encoding_error(encoding::X509SignatureError error) {
    return core::internal_error<RsaPkcsVerifyError>(std::move(error));
}

// For a modulus too small to leave room for the 11 bytes taken off the input limit. With 10 bytes
// the unsigned subtraction would wrap to a huge limit; the result is an InternalError whose
// payload holds the 10.
RsaPkcsSignSetupError rsa_pkcs_modulus_too_small(std::uint64_t modulus_size) {
    return core::internal_error<RsaPkcsSignSetupError>(
        RsaPkcsModulusError(RsaPkcsModulusErrorKind::DataBufferTooLarge, {core::Field::number(modulus_size)}));
}

// Nested in a provider error, so the blame falls on the HSM side and not on the caller's data or
// key. The two fields must stay in the order of the row's placeholders.
RsaPkcsSignError rsa_pkcs_signature_longer_than_modulus(std::uint64_t length, std::uint64_t modulus_size) {
    return to_operation_error<RsaPkcsSignError>(core::ProviderError::internal(RsaPkcsSignatureLengthError(
        RsaPkcsSignatureLengthErrorKind::LongerThanModulus, {core::Field::number(length), core::Field::number(modulus_size)})));
}

}  // namespace velmora::session
