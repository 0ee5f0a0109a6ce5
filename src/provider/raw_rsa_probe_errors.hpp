#pragma once
// Errors of single HSM commands used by session operations: building a request
// (through the per-command wrapper) and reading its response, and the raw RSA
// key-usability probes.
//
// Payloads (see the comments): return codes and lengths as Field::number, texts as
// Field::text, attributes as Field::attribute, key types and sub-template kinds as
// Field::name, boxed errors (their source) as Field::cause, firmware errors and
// building blocks as Field::value.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"

namespace velmora::provider {

using core::FirmwareError;

// ---------------------------------------------------------------- raw RSA probes
VELMORA_CATALOG_ERROR(RsaNoPaddingVerifyInitError, Device, KeyUsage, Provider, InternalError /* inner */,
                      FirmwareError /* firmware */, UnexpectedNoResponse);
VELMORA_CATALOG_ERROR(RsaNoPaddingSignInitError, Device, InternalError /* inner */, FirmwareError /* firmware */,
                      UnexpectedNoResponse);
VELMORA_CATALOG_ERROR(RsaNoPaddingDecryptInitError, Device, KeyUsage, InternalError /* inner */,
                      FirmwareError /* firmware */, UnexpectedNoResponse);

}  // namespace velmora::provider
