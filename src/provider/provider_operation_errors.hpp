#pragma once
// Errors of provider operations built from the shared variants (RSA-OAEP, raw RSA
// signing, key validations, single key hash) and of the digest streams.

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
VELMORA_CATALOG_ERROR(RawRsaSignError, Device, Provider, Session, Data, Authentication, KeyUsage);
// The check on an HSM that a key may sign, before a streamed signature starts.
VELMORA_CATALOG_ERROR(SignKeyValidationError, ArgumentsBad, Authentication, Device, KeyUsage, Provider, Session);
// The same for EC and EdDSA keys, reading the curve's prime length.
VELMORA_CATALOG_ERROR(EcSignValidationError, Authentication, Device, KeyUsage, UnexpectedFailure /* reason */);
// The check that an RSA key may verify, reading its modulus length.
VELMORA_CATALOG_ERROR(RsaVerifyValidationError, ArgumentsBad, Authentication, Device, KeyUsage,
                      UnexpectedFailure /* reason */);
VELMORA_CATALOG_ERROR(GetSingleKeyHashError, InternalError, KeyUsage, Device, Provider, Authentication);

// ---------------------------------------------------------------- digest streams
VELMORA_CATALOG_ERROR(DigestStreamError, InputStreamDrop, OutputStreamDrop, DigestedDataReceivedDuringUpdate,
                      DigestedDataRetrievalFailure, NotInitialized, Digest /* DigestError */);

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
