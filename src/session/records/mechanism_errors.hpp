#pragma once
// Operation-level errors of a few mechanisms: the RSA PKCS#1 modulus check, CMAC
// verification, ML-DSA key validation and reading one attribute.

#include "core/attribute.hpp"
#include "core/error_catalog.hpp"

namespace velmora::session {

using core::MldsaAlgorithm;

VELMORA_CATALOG_ERROR(RsaPkcsModulusError, DataBufferTooLarge /* length */);

VELMORA_SOURCE_RULE(RsaPkcsModulusError, Wrapped);

// ---------------------------------------------------------------- operation-level errors
VELMORA_CATALOG_ERROR(CmacVerifyError, Authentication, Data, Device, KeyUsage, Provider, Signature, Session);
VELMORA_CATALOG_ERROR(MldsaSignValidationError, Authentication, Device, KeyUsage, QuorumRequired,
                      UnexpectedFailure /* reason */);
// MldsaAlgorithm: an MldsaAlgorithmError.
VELMORA_CATALOG_ERROR(GetAttributeError, AttributeTypeSensitive, AttributeTypeInvalid, DataBufferTooLarge,
                      DataBufferTooSmall, InvalidObject, Device, Provider, KeyUsage, Authentication, MldsaAlgorithm);

}  // namespace velmora::session
