#pragma once
// The error of sharing a key with crypto users, or unsharing it.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

// Sharing a key with, or unsharing it from, crypto users. CryptoUserNotLoggedIn and
// KeyAlreadyShared: the direction's word ("share"/"unshare", "shared"/"unshared");
// InvalidRole: a UserRole; Approval: ApproveTokenError; GetKeyInfo: GetKeyInfoError;
// TokenDeletion: DeleteTokenError. AppliedOnSomeNodes: the direction's word ("shared" /
// "unshared"), the node ids that applied it and the first HSM's refusal.
VELMORA_CATALOG_ERROR(KeyShareError, NotImplemented, NotLoggedIn, CryptoUserNotLoggedIn, InvalidRole, UserDoesNotExist,
                      CannotShareSessionKey, KeyAlreadyShared, KeySharedWithMaxUsers, InvalidInput, KeyUsage, Device,
                      Provider, Session, Authentication, Approval, GetKeyInfo, TokenDeletion, AppliedOnSomeNodes);

}  // namespace velmora::session
