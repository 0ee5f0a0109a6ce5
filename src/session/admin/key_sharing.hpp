#pragma once
// Sharing a persistent key with another user, or withdrawing the share, on every HSM of the
// cluster at once. Everything that can be refused without an HSM is refused before a
// quorum approval is presented; an approval presented for an operation that then fails
// is deleted again.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/operation_error_blocks.hpp"
#include "core/quorum_approval.hpp"
#include "session/admin/admin_errors.hpp"
#include "session/admin/key_share.hpp"
#include "session/availability/key_info_tally.hpp"
#include "session/core/session_state.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

// "shared" / "unshared".
[[nodiscard]] std::string_view shared_word(ShareOperation operation) noexcept;

// The HSM's user type for a target role: CryptoUser 1, Admin 2, UnactivatedAdmin 6;
// Internal has none (InvalidRole).
[[nodiscard]] std::expected<std::uint32_t, session::KeyShareError> share_role_code(const core::UserRole& role);

// One HSM's answer as it counts for the whole share.
enum class ShareOutcome : std::uint8_t { Applied, AlreadyDone, Failed };
// KeyAlreadyShared counts as done; InvalidInput too, unless the key is guarded by a quorum
// value of 2 or more.
[[nodiscard]] ShareOutcome share_outcome(const std::expected<void, session::KeyShareError>& answer, const KeyInfo& info);

// The answers of every HSM (with the node id of each, when known) folded into one result:
// the first failure, reported with the nodes that applied the change when some did;
// KeyAlreadyShared when every HSM had it done already.
[[nodiscard]] std::expected<void, session::KeyShareError> fold_share_answers(
    std::vector<std::expected<void, session::KeyShareError>> answers, std::span<const std::optional<std::uint32_t>> nodes,
    const KeyInfo& info, ShareOperation operation);

// The order of checks: session key (CannotShareSessionKey), login (NotLoggedIn), a crypto
// user (CryptoUserNotLoggedIn), read-only session, target role (InvalidRole); then the
// approval, the connections, the key's availability (at least 2 HSMs), every HSM's share,
// the key information, the fold, where a node recorded for the key without a connection
// counts as Device(Disconnected) after the connections' answers. On success the session forgets its key management
// approval and the approval's tokens are deleted (TokenDeletion on failure); on a failure
// after the approval its tokens are deleted too, and the first failure is returned.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::KeyShareError>> share_key(
    SessionState& session, HsmKey key, std::string user_name, core::UserRole user_role,
    ShareOperation operation, std::optional<core::QuorumApproval> approval);

}  // namespace velmora::session
