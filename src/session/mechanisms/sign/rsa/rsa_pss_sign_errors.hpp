#pragma once
// How RSA-PSS signing reads the failures below it: the sign-init key check that tells the
// modulus size (RsaSignError) and the sign request (RsaPssSignError). What has no member of
// its own travels boxed inside Provider(InternalError), keeping its text and its answers.

#include <cstdint>
#include <string_view>

#include "codec/mechanism_errors.hpp"
#include "codec/rsa_commands.hpp"
#include "provider/crypto_operation_errors.hpp"
#include "provider/session_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;
using provider::RsaSignError;

inline constexpr std::string_view kRsaPssSignCommonLogTarget = "velmora_provider::ark1::session::rsa_pkcs_pss::sign::common";
inline constexpr std::string_view kRsaPssSignErrorLogTarget = "velmora_provider::ark1::session::rsa_pkcs_pss::sign::error";

// The key check's answer when it is not a length. A firmware status is logged ("Rsa pkcs pss
// sign init failed with: {}") and mapped; an unexpected success or an unreadable length is
// boxed without a line.
[[nodiscard]] RsaSignError rsa_sign_error_from_sign_init_response(codec::RsaPkcsSignInitError error);

// An unreadable answer is boxed without a line; a firmware status is logged ("Rsa Pkcs Pss
// operation failed on the HSM. Error: {}") and mapped.
[[nodiscard]] RsaPssSignError rsa_pss_sign_error_from_response_error(codec::RsaPkcsResponseError error);

// Too much data: Data(DataLenRange), logged; a salt beyond 32 bits: InvalidSaltLength, not
// logged; a modulus too large: KeyUsage(KeySizeRange), logged; the vendor builder's own
// failures boxed, not logged.
[[nodiscard]] RsaPssSignError rsa_pss_sign_error_from_request_error(codec::RsaPssSignRequestError error);

// A signature the HSM made longer than the modulus: never handed out as a signature, and
// counted against the HSM that gave it (the PKCS#1 v1.5 signing error's reading).
[[nodiscard]] RsaPssSignError rsa_pss_signature_longer_than_modulus(std::uint64_t length, std::uint64_t modulus_size);

// Logged; a lost provider or HSM is Device(Disconnected), no matching HSM
// KeyUsage(KeyHandleInvalid).
[[nodiscard]] RsaPssSignError rsa_pss_sign_error_from_get_hsm_connection_error(const GetHsmConnectionError& error);

}  // namespace velmora::session
