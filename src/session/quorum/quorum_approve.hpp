#pragma once
// Approving a quorum token for the session: the approval is presented to every HSM of
// the cluster at once and, once all of them accepted it, recorded in the session under
// the token's service for the guarded operation that follows.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/quorum_approval.hpp"
#include "session/core/session_state.hpp"
#include "session/quorum/quorum_token_errors.hpp"

namespace velmora::session {

// Nobody logged in: NotLoggedIn; a read-only session: Session(SessionReadOnly); no usable
// HSM connection: Device(Disconnected), nothing recorded; the
// signatures are turned into their records (the first bad one is the result, nothing is
// sent); token data whose tokens name different services: InvalidQuorumAuthorization,
// nothing sent. Then every connection's approval runs at once. All accepted: the first
// token's service must be readable (else InvalidQuorumAuthorization) and the approval
// is recorded under it. A failure is the result (the first in connection order) unless
// every failing HSM answered that these signatures were already counted
// (DuplicateQuorumAuthorization) for the very approval the session recorded earlier.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::ApproveTokenError>> approve_quorum_token(
    SessionState& session, core::QuorumApproval approval);

// The same for the guarded operation about to run: when the approval fails after some
// or all HSMs accepted it (all of them when the first token's service is unreadable),
// the operation will not run, so its token is deleted again on those HSMs (a deletion
// that fails is a WARN) before the failure is returned.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::ApproveTokenError>>
approve_quorum_token_for_operation(SessionState& session, core::QuorumApproval approval);

// Byte-for-byte the same token data and the same signatures in the same order.
[[nodiscard]] bool same_quorum_approval(const core::QuorumApproval& a, const core::QuorumApproval& b);

}  // namespace velmora::session
