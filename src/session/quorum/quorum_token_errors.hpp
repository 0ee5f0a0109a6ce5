#pragma once
// Errors of the quorum operations: listing, generating and deleting quorum tokens,
// quorum values and token time limits of the services, and approving a token with
// the approvers' signatures. `ApproveTokenError` and `DeleteTokenError` are also
// nested in the errors of quorum-guarded operations.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"

namespace velmora::session {

using core::FirmwareError;

VELMORA_CATALOG_ERROR(ListTokensError, NotLoggedIn, NotImplemented, Device, Provider, Session);

VELMORA_CATALOG_ERROR(DeleteTokenError, NotImplemented, AdminNotLoggedIn, NotLoggedIn, InvalidToken, Device, Provider,
                      Session);

VELMORA_CATALOG_ERROR(GenerateTokenError, NotImplemented, InvalidUserServiceCombination, InvalidQuorumValue,
                      TokenExists, KeyProvidedForInvalidService, KeyNotProvidedForKeyQuorumService, Authentication,
                      Device, Provider, Session, KeyUsage);

// Approval: an `ApproveTokenError`.
VELMORA_CATALOG_ERROR(SetQuorumValueError, AdminNotLoggedIn, InvalidValue, InvalidQuorumApproval, NotImplemented,
                      Device, Provider, Session, Approval);

// InvalidTimeout: provided and minimum value (signed 32-bit: a negative request must
// print as such); TimeoutTooLarge: the provided seconds.
VELMORA_CATALOG_ERROR(SetTokenTimeoutError, NotImplemented, AdminNotLoggedIn, InvalidTimeout, TimeoutTooLarge,
                      TokenExists, Device, Provider, Session);

// The name KeyQuorumNotSuported is the system's own spelling.
VELMORA_CATALOG_ERROR(ListQuorumValuesError, Inconsistent, NotImplemented, KeyQuorumNotSuported, Device, Provider,
                      Session);

VELMORA_CATALOG_ERROR(ListTokenTimeoutsError, Inconsistent, NotImplemented, Device, Provider, Session);

// Payloads: TooFewApprovals (current, required; 32-bit), BadTokenDataSize (size, the
// multiple, the maximum number of tokens; 16-bit), InvalidSignatureLength (found,
// expected), InvalidUsernameLength (length, maximum), InvalidRole (the role text).
VELMORA_CATALOG_ERROR(ApproveTokenError, NotImplemented, Inconsistent, Required, UserTokenMismatch, NotLoggedIn,
                      InvalidQuorumAuthorization, DuplicateQuorumAuthorization, TooFewApprovals, NoSignatures,
                      BadTokenDataSize, InvalidSignatureLength, InvalidUsernameLength, InvalidRole, NullInUsername,
                      Device, Provider, Session);

// How the approval request reads the HSM's refusal: a session the token was not made
// in, a failed or duplicated approver signature have their own variants; every other
// firmware error travels boxed in `Provider`.
[[nodiscard]] ApproveTokenError approve_token_error_from(FirmwareError error);

}  // namespace velmora::session
