#pragma once
// Errors below the management operations: the request builders of the login, user,
// quorum and policy commands, the reading of an extracted masked user, the encryption
// of passwords for the HSM, the resolution of share users and the update of an HSM
// connection with a login.

#include <cstdint>
#include <span>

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

// Request builders whose only failure is the request wrapper's error.
VELMORA_CATALOG_ERROR(CreateGetTokenTimeoutRequestError, InternalError);
VELMORA_CATALOG_ERROR(CreateGetQuorumTokenRequestError, InternalError);
VELMORA_CATALOG_ERROR(CreateGetMValueRequestError, InternalError);
VELMORA_CATALOG_ERROR(CreateSetQuorumValueRequestError, InternalError);
VELMORA_CATALOG_ERROR(CreateLogoutRequestError, InternalError);
VELMORA_CATALOG_ERROR(CreateGetTrustAnchorRequestError, InternalError);
VELMORA_CATALOG_ERROR(CreateDeleteUserRequestError, InternalError);

}  // namespace velmora::codec
