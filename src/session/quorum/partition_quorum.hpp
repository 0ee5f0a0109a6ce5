#pragma once
// The quorum step of the operations that change partition data (policies, trust anchors):
// an approval the caller brought is made on the HSMs through the session's approver (and
// withdrawn again when the change then fails);
// without one the service's quorum value is read on every HSM, and a value of 2 or more
// demands an approval.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/operation_error_blocks.hpp"
#include "core/quorum_approval.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/quorum/quorum_token_errors.hpp"

namespace velmora::session {

class SessionState;

using QuorumStepFailure = std::variant<session::ApproveTokenError, session::ListQuorumValuesError>;

// The approvals of one partition data change: the session's steps, the service 7.
[[nodiscard]] OperationApprovals partition_approvals(SessionState& session);

// An approval made here is held in `approvals`, for the operation to withdraw or forget.
[[nodiscard]] boost::asio::awaitable<std::expected<void, QuorumStepFailure>> partition_quorum_step(
    SessionState& session, std::optional<core::QuorumApproval> approval,
    OperationApprovals& approvals, std::string_view log_target);

// A failed step in the operation's terms: an approval's error as Approval; of the value
// read, Inconsistent as Approval(Inconsistent), the unsupported kinds as
// Approval(NotImplemented), the shared kinds as the operation's own.
template <class Op>
[[nodiscard]] Op quorum_step_error_into(QuorumStepFailure failure) {
    using session::ApproveTokenError;
    using session::ApproveTokenErrorKind;
    using session::ListQuorumValuesErrorKind;
    const auto approval = [](ApproveTokenError e) { return Op(Op::Kind::Approval, {core::Field::value(std::move(e))}); };
    if (auto* approve = std::get_if<ApproveTokenError>(&failure)) return approval(std::move(*approve));
    auto& read = std::get<session::ListQuorumValuesError>(failure);
    switch (read.kind()) {
        case ListQuorumValuesErrorKind::Inconsistent: return approval(ApproveTokenError(ApproveTokenErrorKind::Inconsistent));
        case ListQuorumValuesErrorKind::NotImplemented:
        case ListQuorumValuesErrorKind::KeyQuorumNotSuported:
            return approval(ApproveTokenError(ApproveTokenErrorKind::NotImplemented));
        default: break;
    }
    if (const auto* d = read.payload_as<core::DeviceError>()) return core::to_operation_error<Op>(*d);
    if (const auto* s = read.payload_as<core::SessionError>()) return core::to_operation_error<Op>(*s);
    if (const auto* p = read.payload_as<core::ProviderError>()) return core::to_operation_error<Op>(*p);
    return core::to_operation_error<Op>(core::ProviderError::internal(std::move(read)));
}

}  // namespace velmora::session
