#pragma once
// The two quorum steps of a guarded operation, given to it by the session: the approval
// the caller brought is made on the HSMs before the operation, and its token is deleted
// once the operation has used it (or has failed after approving).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/quorum_approval.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/quorum/quorum_token_errors.hpp"

namespace velmora::session {

class SessionState;
class ApprovedQuorumTokenTracker;

// Has the HSMs accept a quorum approval for the session, and deletes a used token on them.
using QuorumApprover =
    std::function<boost::asio::awaitable<std::expected<void, session::ApproveTokenError>>(core::QuorumApproval)>;
using QuorumTokenDeleter = std::function<boost::asio::awaitable<std::expected<void, session::DeleteTokenError>>(
    std::optional<secret_alloc::SecretVec>)>;

struct QuorumSteps {
    QuorumApprover approve;
    QuorumTokenDeleter delete_token;
};

// The session's steps for a guarded operation: the cluster-wide approval (an approval some
// HSMs refused is deleted again on those that accepted it), and the deletion of the
// approval's tokens on every HSM (each HSM's own token, none sent where it has none),
// which leaves the session's record to the operation: it forgets its own approval only.
[[nodiscard]] QuorumSteps session_quorum_steps(std::shared_ptr<SessionState> session);

// The same for a signature that may bring its own approval: none without one, since such a
// signature then approves and deletes nothing (and every signature would build them).
[[nodiscard]] QuorumSteps sign_quorum_steps(std::shared_ptr<SessionState> session,
                                            const std::optional<core::QuorumApproval>& approval);

// The deletion the session's quorum operations offer: the same on every HSM, then the
// session forgets its approvals of every service kConsumedQuorumServices names.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::DeleteTokenError>> delete_session_quorum_tokens(
    SessionState& session, std::optional<secret_alloc::SecretVec> token_data);

// A deep copy: the approval step takes its own.
[[nodiscard]] core::QuorumApproval copy_quorum_approval(const core::QuorumApproval& approval);

// The service the first token of the data names; none when it is too short.
[[nodiscard]] std::optional<std::uint32_t> quorum_token_service(std::span<const std::uint8_t> token_data);

// The approvals one guarded operation has made on the HSMs. An approval outlives its
// operation only as long as that runs: a failure withdraws every one it made (the
// session forgets it and its tokens are deleted), a success forgets the operation's
// service (and, for the operations that hand the token back, deletes it). An operation
// that made none touches nothing.
class OperationApprovals {
public:
    // `service`: the quorum service guarding the operation.
    OperationApprovals(QuorumSteps steps, ApprovedQuorumTokenTracker& tracker, std::uint32_t service);

    // Approves a copy. A refusal withdraws the approvals made before it.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, session::ApproveTokenError>> approve(
        const core::QuorumApproval& approval, std::string_view log_target);
    // After a failed operation. A deletion that fails is a WARN under `log_target`: the
    // operation's own error is what the caller hears.
    [[nodiscard]] boost::asio::awaitable<void> withdraw(std::string_view log_target);
    // After a successful operation: the tokens are deleted in approval order; the first
    // deletion that fails ends it, leaving the later tokens alone.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, session::DeleteTokenError>> consume();
    // After a successful operation whose HSMs use the token up themselves: the session
    // forgets the operation's service only.
    void forget();

    [[nodiscard]] bool empty() const noexcept { return approved_.empty(); }

private:
    QuorumSteps steps_;
    ApprovedQuorumTokenTracker* tracker_;
    std::uint32_t service_;
    std::vector<secret_alloc::SecretVec> approved_;  // token data, in approval order
};

}  // namespace velmora::session
