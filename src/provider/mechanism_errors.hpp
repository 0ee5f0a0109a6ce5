#pragma once
// Errors below and beside the cryptographic mechanisms: the command codec's request
// builders of the mechanism commands, the initialisation probes that must not answer
// with plain success, and the operation-level errors of a few mechanisms.
//
// Payloads, in the order of each text's placeholders: lengths and counts as numbers,
// return codes as 32-bit numbers (printed as eight hexadecimal digits), the request
// wrapper's or any other lower error as an inner error, FirmwareError, Attribute,
// SubTemplateKind and KeyTypeId values. In the request builders and probes every
// wrapped error (inner or firmware) is the variant's source, however it was passed;
// the operation-level errors report none.

#include "core/attribute.hpp"
#include "core/error_catalog.hpp"

namespace velmora::provider {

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

}  // namespace velmora::provider
