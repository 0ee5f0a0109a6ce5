/*
 * Lets a partition data change go ahead or refuses it, by one of two exclusive routes. With an
 * approval in hand, the outcome is whatever the operation's approvals object reports. Without one,
 * the outcome rests on the quorum value read from the cluster. Errors of both routes share one
 * variant, which quorum_step_error_into turns into the calling operation's own error type.
 */
#include "session/quorum/partition_quorum.hpp"

#include <utility>

#include "session/core/quorum_services.hpp"
#include "session/core/session_state.hpp"
#include "session/quorum/quorum_cluster.hpp"
#include "session/quorum/quorum_steps.hpp"

namespace velmora::session {

namespace asio = boost::asio;

OperationApprovals partition_approvals(SessionState& session) {
    // The steps are the session's shared ones; the operation holding them keeps its session.
    return OperationApprovals(session_quorum_steps(session.shared_from_this()),
                              session.internal().approved_quorum_token_tracker,
                              kSetPartitionDataQuorumService);
}

asio::awaitable<std::expected<void, QuorumStepFailure>> partition_quorum_step(
    SessionState& session, std::optional<core::QuorumApproval> approval,
    OperationApprovals& approvals, std::string_view log_target) {
    if (approval) {
        auto approved = co_await approvals.approve(*approval, log_target);
        if (!approved) co_return std::unexpected(QuorumStepFailure(std::move(approved.error())));
        co_return std::expected<void, QuorumStepFailure>{};
    }
    // Reached only without an approval, so a caller who brought one never causes this read.
    auto value = co_await list_quorum_values(session, kSetPartitionDataQuorumService);
    if (!value) co_return std::unexpected(QuorumStepFailure(std::move(value.error())));
    // A value of 0 or 1 passes; 2 is the lowest that ends in Required.
    if (*value >= 2) {
        co_return std::unexpected(
            QuorumStepFailure(session::ApproveTokenError(session::ApproveTokenErrorKind::Required)));
    }
    co_return std::expected<void, QuorumStepFailure>{};
}

}  // namespace velmora::session
