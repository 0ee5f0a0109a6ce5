#pragma once
// How the session operations read the failures of the layers below them: the choice of
// an HSM connection, the HSM's firmware error and the request builders' errors, each
// turned into the operation's own error. A throttled answer is the operation's
// Device(Throttled); any other failure without a reading of its own travels boxed in the
// operation's `Provider(InternalError(..))`, keeping its text and answers.
// Every conversion logs, if at all, before it builds its result.

#include <string_view>

#include "codec/mechanism_errors.hpp"
#include "codec/rsa_commands.hpp"
#include "codec/user_commands.hpp"
#include "core/firmware_error.hpp"
#include "core/login_user_errors.hpp"
#include "provider/session_errors.hpp"
#include "session/keys/key_errors.hpp"
#include "session/quorum/quorum_token_errors.hpp"
#include "session/records/certificate_policy_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/login_user_errors.hpp"
#include "session/records/mechanism_errors.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;

inline constexpr std::string_view kSessionConversionLogTarget = "velmora_provider::ark1::session";
inline constexpr std::string_view kRsaPkcsConversionLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs::encrypt_decrypt::error";

// ---------------------------------------------------------------- connection choice
// A lost provider or HSM is Device(Disconnected).

// No matching HSM is KeyUsage(KeyHandleInvalid). Logs the choice error's text.
[[nodiscard]] MacStreamError cmac_sign_error_from(GetHsmConnectionError error);

// The certificate operations; each but Create logs "<Operation>Error: {}" with the
// choice error's text. No matching HSM is boxed.
enum class CertificateOperation : std::uint8_t { Create, SetAttributes, Destroy, GetAttributes, GetAllAttributes };
[[nodiscard]] CertificateError certificate_error_from(GetHsmConnectionError error, CertificateOperation operation);

// Modifying a user, changing a password, registering a token: no line; no matching HSM
// is boxed.
[[nodiscard]] ModifyUserError modify_user_error_from(GetHsmConnectionError error);

// ---------------------------------------------------------------- firmware errors
// CMAC sign and verify log "Cmac sign/verify operation received firmware error: {}" first.
[[nodiscard]] MacStreamError cmac_sign_error_from(core::FirmwareError error);
[[nodiscard]] CmacVerifyError cmac_verify_error_from(core::FirmwareError error);

// No line: the quorum-token deletion, the masked user insertion, the key hash read.
[[nodiscard]] DeleteTokenError delete_token_error_from(core::FirmwareError error);
[[nodiscard]] InsertMaskedUserError insert_masked_user_error_from(core::FirmwareError error);
[[nodiscard]] GetSingleKeyHashError get_single_key_hash_error_from(core::FirmwareError error);

// A throttled answer aside, a firmware error it does not read is logged ("Received
// unexpected FirmwareError {}") and boxed.
[[nodiscard]] CreateUserError create_user_error_from(core::FirmwareError error);

// ---------------------------------------------------------------- request builders
// Lengths that do not fit the request are the caller's (logged); the builder's own
// failures are boxed without a line.
[[nodiscard]] CmacVerifyError cmac_verify_error_from(codec::CreateCmacVerifyRequestError error);
[[nodiscard]] CreateUserError create_user_error_from(codec::CreateUserRequestError error);
[[nodiscard]] UnwrapError unwrap_error_from(codec::CreateAesGcmUnwrapRequestError error);
[[nodiscard]] RsaPkcsEncryptDecryptError rsa_pkcs_encrypt_error_from(codec::RsaPkcsEncryptRequestError error);
[[nodiscard]] RsaPkcsEncryptDecryptError rsa_pkcs_decrypt_error_from(codec::RsaPkcsDecryptRequestError error);

// ---------------------------------------------------------------- cluster activation
// The login step and the password step of an activation; no line.
[[nodiscard]] ActivateClusterError activate_cluster_error_from(core::LoginError error);
[[nodiscard]] ActivateClusterError activate_cluster_error_from(ModifyUserError error);

}  // namespace velmora::session
