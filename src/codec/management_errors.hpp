#pragma once
// Errors of the management request builders (login, users, quorum, policy) and of
// reading an extracted masked user.

#include <cstdint>
#include <span>

#include "codec/request_creation_error.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"

namespace velmora::codec {

using core::FirmwareError;

// InvalidPasswordLength: length; InvalidUsernameLength: length, maximum;
// InternalError: the request wrapper's error.
VELMORA_CATALOG_ERROR(CreateLoginRequestError, NullInUsername, InvalidPasswordLength, InvalidUsernameLength,
                      InternalError);

// The length variants: length, then the maximum (InvalidModulusLength: the required length).
VELMORA_CATALOG_ERROR(CreateRegisterQuorumKeyRequestError, InternalError, InvalidTokenLength, InvalidModulusLength,
                      InvalidExponentLength);

// FirmwareError: a FirmwareError; HsmOperationFailed: an inner error.
VELMORA_CATALOG_ERROR(ExtractMaskedUserResponseError, HsmResponseProcessingFailed, InvalidObjectLen, FirmwareError,
                      HsmOperationFailed);

// BadTokenDataSize: size, unit size.
VELMORA_CATALOG_ERROR(CreateDeleteTokensRequestError, InternalError, BadTokenDataSize);

VELMORA_CATALOG_ERROR(SetPolicyRequestError, InvalidPolicyError, Internal);


}  // namespace velmora::codec
