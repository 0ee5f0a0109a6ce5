#pragma once
// Errors of the block cipher streams (AES-ECB and Triple-DES ECB, AES-CBC) and of the
// RSA-OAEP key check.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

// UnsupportedMaskGenerationFunctionForDigest: mask generation hash, digest hash;
// UnsupportedHashAlgorithm: the hash (HashAlgorithm).
VELMORA_CATALOG_ERROR(RsaOaepKeyCheckError, UnsupportedMaskGenerationFunctionForDigest, UnsupportedHashAlgorithm,
                      Authentication, Device, KeyUsage, Provider, Session);

// AES-ECB and Triple-DES ECB, and AES-CBC: one layout, two enumerations (Triple-DES
// CBC has the same layout again).
VELMORA_CATALOG_ERROR(EcbError, ArgumentsBad, Device, Provider, Data, KeyUsage, Authentication);
VELMORA_CATALOG_ERROR(AesCbcError, ArgumentsBad, Device, Provider, Data, KeyUsage, Authentication);

}  // namespace velmora::session
