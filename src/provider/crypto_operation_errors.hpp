#pragma once
// Errors of the cryptographic operations the provider keeps: the key checks before
// streamed RSA and EC operations, RSA-OAEP decryption, Triple-DES CBC and the creation of
// a key object.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::provider {

using core::ProviderError;

// ---------------------------------------------------------------- key checks before streamed operations
// Three distinct enumerations of one layout: before RSA PKCS#1 v1.5 signing and
// verification, and before RSA PKCS#1 v1.5 and raw RSA decryption.
VELMORA_CATALOG_ERROR(RsaKeyCheckError, ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider, Session,
                      InternalError);
VELMORA_CATALOG_ERROR(RsaPkcsDecryptKeyCheckError, ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider,
                      Session, InternalError);
VELMORA_CATALOG_ERROR(RawRsaDecryptKeyCheckError, ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider,
                      Session, InternalError);

// The key check before RSA-PSS signing and verification.
VELMORA_CATALOG_ERROR(RsaSignError, ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider, Session);

VELMORA_CATALOG_ERROR(EcKeyCheckError, Authentication, Device, KeyUsage, Mechanism, Provider, Session);

// ---------------------------------------------------------------- encryption and decryption
VELMORA_CATALOG_ERROR(RsaOaepDecryptError, UnsupportedHashAlgorithm, Device, Provider, Session, Data, Authentication,
                      KeyUsage);

// Triple-DES CBC: the layout of the AES-ECB and AES-CBC errors again.
VELMORA_CATALOG_ERROR(Des3CbcError, ArgumentsBad, Device, Provider, Data, KeyUsage, Authentication);

// ---------------------------------------------------------------- key objects
// Creating a key object: public key import, and the key of an ECDH derivation
// without a derivation function.
VELMORA_CATALOG_ERROR(KeyObjectCreationError, Attribute, Authentication, Device, Provider, Session, KeyCreation,
                      Internal, ReadOnlyConnection);

}  // namespace velmora::provider
