#pragma once
// Errors of the raw RSA key-usability probes a session runs before an operation.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"

namespace velmora::session {

using core::FirmwareError;

// ---------------------------------------------------------------- raw RSA probes
VELMORA_CATALOG_ERROR(RsaNoPaddingVerifyInitError, Device, KeyUsage, Provider, InternalError /* inner */,
                      FirmwareError /* firmware */, UnexpectedNoResponse);
VELMORA_CATALOG_ERROR(RsaNoPaddingSignInitError, Device, InternalError /* inner */, FirmwareError /* firmware */,
                      UnexpectedNoResponse);
VELMORA_CATALOG_ERROR(RsaNoPaddingDecryptInitError, Device, KeyUsage, InternalError /* inner */,
                      FirmwareError /* firmware */, UnexpectedNoResponse);

}  // namespace velmora::session
