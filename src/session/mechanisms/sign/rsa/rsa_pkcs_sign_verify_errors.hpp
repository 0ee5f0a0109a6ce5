#pragma once
// RSA PKCS#1 v1.5 signing and verification: the errors of their set-ups, and how both
// read the failures below them. A conversion writes at most one ERROR line, before it
// maps; what has no member of its own travels boxed, keeping its text and its answers.

#include <cstdint>
#include <string_view>

#include "codec/mechanism_errors.hpp"
#include "codec/rsa_commands.hpp"
#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"
#include "encoding/encoding_errors.hpp"
#include "provider/session_errors.hpp"
#include "session/core/digest_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/sign_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;

inline constexpr std::string_view kRsaPkcsSignErrorLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs::sign_verify::sign::error";
inline constexpr std::string_view kRsaPkcsVerifyErrorLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs::sign_verify::verify::error";

// The errors of setting a stream up: the key check's members, the digest start, and a
// modulus too small to sign with (InternalError holding the size).
VELMORA_CATALOG_ERROR(RsaPkcsSignSetupError, ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider,
                      Session, InternalError);
VELMORA_CATALOG_ERROR(RsaPkcsVerifySetupError, ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider,
                      Session, InternalError);

// ---------------------------------------------------------------- connection lookup
// A lost provider or HSM is Device(Disconnected), no matching HSM KeyUsage(KeyHandleInvalid).
// Signing writes no line; verification writes "GetHsmConnectionError in RsaPkcsVerify: {}".
[[nodiscard]] RsaPkcsSignError rsa_pkcs_sign_error_from_connection_lookup(const GetHsmConnectionError& error);
[[nodiscard]] RsaPkcsVerifyError rsa_pkcs_verify_error_from_connection_lookup(const GetHsmConnectionError& error);

// ---------------------------------------------------------------- request builders
// Data too large: Data(DataLenRange); modulus too large: KeyUsage(KeySizeRange); both
// logged. The builder's own failures: InternalError, no line.
[[nodiscard]] RsaPkcsSignError rsa_pkcs_sign_error_from_request_creation(codec::CreateRsaPkcsSignRequestError error);
// A signature length the builder refuses: SignatureDataLenRange; too much data or
// plaintext: ArgumentsBad; both logged. The builder's own failures: InternalError.
[[nodiscard]] RsaPkcsVerifyError rsa_pkcs_verify_error_from_request_creation(
    codec::CreateRsaPkcsVerifyRequestError error);

// ---------------------------------------------------------------- the HSM's answers
// An unreadable answer is InternalError without a line; a firmware status is logged
// ("Rsa pkcs sign operation received firmware error: {}") and mapped.
[[nodiscard]] RsaPkcsSignError rsa_pkcs_sign_error_from_firmware_error(codec::RsaPkcsResponseError error);
// The same for verification: a padding the HSM cannot strip is SignatureInvalid.
[[nodiscard]] RsaPkcsVerifyError rsa_pkcs_verify_error_from_firmware_error(codec::RsaPkcsResponseError error);

// ---------------------------------------------------------------- digests and DigestInfo
// The digest failed to start: an unknown mechanism is Mechanism(MechanismInvalid) and a bad
// session Session(SessionHandleInvalid), both logged; nobody logged in is
// Authentication(UserNotLoggedIn); a provider failure Provider(InternalError); the rest
// InternalError.
[[nodiscard]] RsaPkcsSignSetupError rsa_pkcs_sign_setup_error_from_digest_error(DigestError error);
[[nodiscard]] RsaPkcsVerifySetupError rsa_pkcs_verify_setup_error_from_digest_error(DigestError error);

// A failed digest step, in either stream: nobody logged in is
// Authentication(UserNotLoggedIn); another digest failure InternalError holding it; a
// failure of the step's own streams Provider(InternalError) holding the step error. No line.
template <class Op>
[[nodiscard]] Op rsa_pkcs_error_from_digest_error(DigestStreamError error);
extern template RsaPkcsSignError rsa_pkcs_error_from_digest_error<RsaPkcsSignError>(DigestStreamError error);
extern template RsaPkcsVerifyError rsa_pkcs_error_from_digest_error<RsaPkcsVerifyError>(DigestStreamError error);
[[nodiscard]] RsaPkcsSignError rsa_pkcs_sign_error_from_digest_step_error(DigestStreamError error);

// The DigestInfo could not be encoded: InternalError holding the encoder's error.
[[nodiscard]] RsaPkcsSignError rsa_pkcs_sign_error_from_encoding_error(encoding::X509SignatureError error);
[[nodiscard]] RsaPkcsVerifyError rsa_pkcs_verify_error_from_encoding_error(encoding::X509SignatureError error);

// ---------------------------------------------------------------- lengths
// A modulus below the 11 bytes of PKCS#1 v1.5 padding:
// "Modulus length too small for the Rsa pkcs operation: {}.".
[[nodiscard]] RsaPkcsSignSetupError rsa_pkcs_modulus_too_small(std::uint64_t modulus_size);

// A signature the HSM made longer than the modulus: never handed out as a signature.
// Counts against the HSM that gave it.
VELMORA_CATALOG_ERROR(RsaPkcsSignatureLengthError, LongerThanModulus /* length, modulus size */);
[[nodiscard]] RsaPkcsSignError rsa_pkcs_signature_longer_than_modulus(std::uint64_t length, std::uint64_t modulus_size);

}  // namespace velmora::session
