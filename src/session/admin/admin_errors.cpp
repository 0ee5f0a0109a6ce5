/*
 * Holds the message table for key sharing errors and hands it out through KeyShareError::table(),
 * with one static row per kind.
 */
#include "session/admin/admin_errors.hpp"

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using core::Row;
using core::rows_complete;

namespace {

namespace key_share_rows {
using Kind = KeyShareErrorKind;
// Sharing and unsharing use the same rows, and the direction's word fills the first {}: "Key
// already {} with the specified user" reads "shared" or "unshared".
constexpr Row kRows[] = {
    VELMORA_ROW(NotImplemented, "Share Key is not implemented", Yes, No),
    VELMORA_ROW(NotLoggedIn, "User is not logged in", No, No),
    VELMORA_ROW(CryptoUserNotLoggedIn, "A Crypto User must be logged in to {} a key.", No, No),
    VELMORA_ROW(InvalidRole, "Invalid Role: {}", No, No),
    VELMORA_ROW(UserDoesNotExist, "Specified user does not exist", No, No),
    VELMORA_ROW(CannotShareSessionKey, "Sharing a session key is not allowed", No, No),
    VELMORA_ROW(KeyAlreadyShared, "Key already {} with the specified user", No, No),
    VELMORA_ROW(KeySharedWithMaxUsers, "Key shared with the maximum number of Crypto Users", No, No),
    VELMORA_ROW(InvalidInput, "Invalid Input provided for the operation", No, No),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_ROW(Approval, "{}", Payload, Payload),
    VELMORA_ROW(GetKeyInfo, "{}", Payload, Payload),
    VELMORA_ROW(TokenDeletion, "{}", Payload, Payload),
    VELMORA_ROW(AppliedOnSomeNodes, "Key {} on HSM nodes [{}] only: {}", No, No),
};
// Checked at compile time against the last kind in the list, so a kind added after
// AppliedOnSomeNodes has to be named here instead.
static_assert(rows_complete<Kind::AppliedOnSomeNodes>(kRows));
}  // namespace key_share_rows

}  // namespace

// The span views a constexpr array at namespace scope, so it stays valid for the whole run.
std::span<const Row> KeyShareError::table() noexcept { return key_share_rows::kRows; }

}  // namespace velmora::session
