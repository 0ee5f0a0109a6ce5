#pragma once
// Errors below the management operations: the request builders of the login, user,
// quorum and policy commands, the reading of an extracted masked user, the encryption
// of passwords for the HSM, the resolution of share users and the update of an HSM
// connection with a login.

#include <cstdint>
#include <span>

#include "core/error_payload.hpp"
#include "core/firmware_error.hpp"
#include "core/login_user_errors.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::core {

// InvalidPasswordLength: length; InvalidUsernameLength: length, maximum;
// InternalError: the request wrapper's error.
VELMORA_CATALOG_ERROR(CreateLoginRequestError, NullInUsername, InvalidPasswordLength, InvalidUsernameLength,
                      InternalError);

// Login: a LoginError.
VELMORA_CATALOG_ERROR(UpdateHsmConnectionError, Login, MfaCredentials);

VELMORA_CATALOG_ERROR(EncryptPasswordError, InvalidKeyIv, Encryption, Device, Provider, InternalError);

// The length variants: length, then the maximum (InvalidModulusLength: the required length).
VELMORA_CATALOG_ERROR(CreateRegisterQuorumKeyRequestError, InternalError, InvalidTokenLength, InvalidModulusLength,
                      InvalidExponentLength);

// FirmwareError: a FirmwareError; HsmOperationFailed: an inner error.
VELMORA_CATALOG_ERROR(ExtractMaskedUserResponseError, HsmResponseProcessingFailed, InvalidObjectLen, FirmwareError,
                      HsmOperationFailed);

// CryptoUserDoesNotExist: the user name; NodeUserInfoNotFound: the node id (32-bit).
VELMORA_CATALOG_ERROR(ShareUsersError, CryptoUsersNotSynchronized, CryptoUserDoesNotExist, UnexpectedUserId,
                      NodeUserInfoNotFound);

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

}  // namespace velmora::core
