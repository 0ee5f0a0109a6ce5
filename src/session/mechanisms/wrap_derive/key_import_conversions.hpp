#pragma once
// How a key import reads the failures of the steps below it: the HSM's answers to the
// key data encryption and the two import commands, the codec's refusal of a template,
// and the OpenSSL encodings of the key material. Template problems (the caller's
// attribute was wrong) are logged with the lower error's text first; codec limits and
// OpenSSL failures are ours and stay boxed. The import's error is the key creation
// error: an import is one way of creating a key and reports like the others.

#include <string_view>

#include "codec/command_errors.hpp"
#include "codec/key_commands.hpp"
#include "core/firmware_error.hpp"
#include "encoding/encoding_errors.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kKeyImportErrorLogTarget =
    "velmora_provider::ark1::session::key_management::import::error";

// ERROR "<firmware text>" first, always.
[[nodiscard]] KeyCreationError import_error_from_firmware_error(core::FirmwareError error);
// A firmware answer as above; a short or unreadable answer Internal, not logged.
[[nodiscard]] KeyCreationError import_error_from_response_error(codec::ImportEncryptedKeyResponseError error);
[[nodiscard]] KeyCreationError import_error_from_response_error(codec::ImportPublicKeyResponseError error);
// Not logged: the driver has already said what it retried.
[[nodiscard]] KeyCreationError import_error_from_key_data_encryption_response_error(
    codec::KeyDataEncryptionResponseError error);
[[nodiscard]] KeyCreationError import_error_from_key_data_encryption_request_error(
    codec::KeyDataEncryptionRequestError error);
[[nodiscard]] KeyCreationError import_error_from_public_key_import_codec_error(codec::ImportPublicKeyRequestError error);
[[nodiscard]] KeyCreationError import_error_from_key_import_codec_error(codec::ImportKeyRequestError error);

// The key material's encodings.
[[nodiscard]] KeyCreationError import_error_from_pkey_der_encoding_error(encoding::PkeyDerEncodeError error);
[[nodiscard]] KeyCreationError import_error_from_rsa_private_key_error(encoding::RsaPrivateKeyDerError error);
[[nodiscard]] KeyCreationError import_error_from_ec_private_key_error(encoding::EcPrivateKeyImportError error);
[[nodiscard]] KeyCreationError import_error_from_ec_private_key_der_error(encoding::EcPrivateKeyDerError error);
[[nodiscard]] KeyCreationError import_error_from_ec_point_encoding_error(encoding::EcPointEncodeError error);

}  // namespace velmora::session
