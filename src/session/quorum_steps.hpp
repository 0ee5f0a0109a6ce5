#pragma once
// The two quorum steps of a guarded operation, given to it by the session: the approval
// the caller brought is made on the HSMs before the operation, and its token is deleted
// once the operation has used it (or has failed after approving).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/quorum_approval.hpp"
#include "provider/quorum_token_errors.hpp"

namespace velmora::session {

class BreltonSession;

// Has the HSMs accept a quorum approval for the session, and deletes a used token on them.
using QuorumApprover =
    std::function<boost::asio::awaitable<std::expected<void, provider::ApproveTokenError>>(core::QuorumApproval)>;
using QuorumTokenDeleter = std::function<boost::asio::awaitable<std::expected<void, provider::DeleteTokenError>>(
    std::optional<std::vector<std::uint8_t>>)>;

struct QuorumSteps {
    QuorumApprover approve;
    QuorumTokenDeleter delete_token;
};

// The session's steps: the cluster-wide approval, and the deletion of the approval's
// tokens on every HSM (each HSM's own token, none sent where it has none).
[[nodiscard]] QuorumSteps session_quorum_steps(std::shared_ptr<BreltonSession> session);

}  // namespace velmora::session
