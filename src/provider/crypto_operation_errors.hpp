#pragma once
// Errors of the cryptographic operations the provider keeps: the RSA-PSS key check,
// RSA-OAEP decryption and Triple-DES CBC.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::provider {

using core::ProviderError;

// ---------------------------------------------------------------- key checks before streamed operations
// The key check before RSA-PSS signing and verification.
VELMORA_CATALOG_ERROR(RsaSignError, ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider, Session);

// ---------------------------------------------------------------- encryption and decryption
VELMORA_CATALOG_ERROR(RsaOaepDecryptError, UnsupportedHashAlgorithm, Device, Provider, Session, Data, Authentication,
                      KeyUsage);

// Triple-DES CBC: the layout of the AES-ECB and AES-CBC errors again.
VELMORA_CATALOG_ERROR(Des3CbcError, ArgumentsBad, Device, Provider, Data, KeyUsage, Authentication);

}  // namespace velmora::provider
