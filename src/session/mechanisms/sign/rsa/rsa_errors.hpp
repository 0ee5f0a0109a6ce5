#pragma once
// Errors of RSA PKCS#1 v1.5 verification and recovery, RSA-PSS signing and verification,
// raw RSA signing and public-key decryption, and the RSA verification key check.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

// Unlike signing's, the signature failures sit at the top level here.
VELMORA_CATALOG_ERROR(RsaPkcsVerifyError, ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage,
                      InternalError, SignatureMissing, SignatureInvalid, SignatureDataLenRange);

// InvalidSaltLength: the salt length.
VELMORA_CATALOG_ERROR(RsaPssSignError, ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage,
                      InvalidSaltLength, InternalError);

VELMORA_CATALOG_ERROR(RsaPssVerifyError, ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage,
                      Signature, InvalidSaltLength);

// RSA PKCS#1 v1.5 sign-recover and verify-recover streams.
VELMORA_CATALOG_ERROR(RsaPkcsRecoverError, Device, Provider, Session, Data, Authentication, KeyUsage);

// SignatureData: a SignatureError.
VELMORA_CATALOG_ERROR(RawRsaPublicDecryptError, Device, Provider, Session, Data, Authentication, KeyUsage,
                      SignatureData);

VELMORA_CATALOG_ERROR(RawRsaSignError, Device, Provider, Session, Data, Authentication, KeyUsage);

// The check that an RSA key may verify, reading its modulus length.
VELMORA_CATALOG_ERROR(RsaVerifyValidationError, ArgumentsBad, Authentication, Device, KeyUsage,
                      UnexpectedFailure /* reason */);

}  // namespace velmora::session
