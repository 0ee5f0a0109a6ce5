#pragma once
// Errors of provider operations built from the shared variants (RSA-OAEP, the signing key
// validation), configuration values, imported attributes, the PKCS #1 DigestInfo and the
// arguments of a derivation.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"
#include "provider/crypto_operation_errors.hpp"

namespace velmora::provider {

// ---------------------------------------------------------------- operation errors
// RSA-OAEP encryption and decryption share one error, the one the Decrypt export
// reports: RsaOaepError is another name for it.
using RsaOaepError = RsaOaepDecryptError;
using RsaOaepErrorKind = RsaOaepDecryptErrorKind;

// The check on an HSM that a key may sign, before a streamed signature starts.
VELMORA_CATALOG_ERROR(SignKeyValidationError, ArgumentsBad, Authentication, Device, KeyUsage, Provider, Session);

// ---------------------------------------------------------------- configuration values
VELMORA_CATALOG_ERROR(ConfigurationValueError, InvalidConfigurationType /* type */, JsonParseError,
                      MissingConfigurationKey /* key */, InvalidConfigurationValue /* key, value */,
                      InvalidConfigurationPath /* file, location, reason */, MissingExtendedKeyUsage /* usage */,
                      InitializationError /* inner */);

// An attribute taken from imported key data is not of the expected kind.
VELMORA_CATALOG_ERROR(AttributeTypeError, InvalidType /* attribute id */);
// The PKCS #1 DigestInfo of RSA signing with a digest.
VELMORA_CATALOG_ERROR(DigestInfoError, InvalidMaximumLength /* signature-structure error */, InternalError /* inner */);
// Arguments of a symmetric key derivation from an EC public key.
VELMORA_CATALOG_ERROR(DeriveArgsError, EmptyPublicKey, TypeConversionToU32 /* length */);

}  // namespace velmora::provider
