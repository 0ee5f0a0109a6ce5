/*
 * Supplies the message text and flags for each kind of ShareUsersError in a compile-time table,
 * which table() exposes as a span over static storage.
 */
#include "session/records/management_errors.hpp"

#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"

namespace velmora::session {

using core::Row;
using core::rows_complete;

namespace {

namespace share_users {
using Kind = ShareUsersErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(CryptoUsersNotSynchronized,
                "The key cannot be shared with the specified users because the users are not synchronized across the "
                "cluster",
                No, No),
    VELMORA_ROW(CryptoUserDoesNotExist, "The specified crypto user {} does not exist", No, No),
    VELMORA_ROW(UnexpectedUserId, "User ID unexpectedly exceeded limits", No, No),
    VELMORA_ROW(NodeUserInfoNotFound, "Failed to retrieve user information for node {}", No, No),
};
// The argument is the last kind of the header's list; when a kind is appended there, add its row
// above and name it here.
static_assert(rows_complete<Kind::NodeUserInfoNotFound>(kRows));
}  // namespace share_users

}  // namespace

std::span<const Row> ShareUsersError::table() noexcept { return share_users::kRows; }

}  // namespace velmora::session
