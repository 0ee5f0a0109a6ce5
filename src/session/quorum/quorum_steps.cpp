/*
 * Connects a guarded operation to the cluster-wide approval and deletion, and keeps the token data
 * it has had approved until the operation's outcome is known. approve() adds to that list;
 * withdraw(), consume() and forget() each empty it, so after one of them a further call finds
 * nothing to do. The two deletion paths share one per-connection function and differ in the
 * services they let the session forget.
 */
#include "session/quorum/quorum_steps.hpp"

#include <utility>

#include "platform/log.hpp"
#include "session/core/session_state.hpp"
#include "session/quorum/quorum_approve.hpp"
#include "session/quorum/quorum_consumption.hpp"
#include "session/quorum/quorum_token_requests.hpp"

namespace velmora::session {

namespace {

boost::asio::awaitable<std::expected<void, session::DeleteTokenError>> quorum_steps_delete_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, const TokenData& token_data, std::optional<bool> all_tokens,
    bool /*unused*/) {
    co_return co_await delete_quorum_token_on_connection(std::move(connection), token_data, all_tokens);
}

}  // namespace

QuorumSteps session_quorum_steps(std::shared_ptr<SessionState> session) {
    // Both closures hold the shared pointer because the functions they call receive the session as
    // a plain reference; the session thus lives at least as long as the returned steps.
    QuorumApprover approve = [session](core::QuorumApproval approval) {
        return approve_quorum_token_for_operation(*session, std::move(approval));
    };
    QuorumTokenDeleter remove = [session](std::optional<secret_alloc::SecretVec> token_data) {
        // The empty list leaves the tracker to OperationApprovals, which removes the services
        // itself.
        return delete_quorum_token(std::move(token_data), *session, std::nullopt, &quorum_steps_delete_on_connection, {});
    };
    return QuorumSteps{std::move(approve), std::move(remove)};
}

QuorumSteps sign_quorum_steps(std::shared_ptr<SessionState> session, const std::optional<core::QuorumApproval>& approval) {
    if (!approval) return {};
    return session_quorum_steps(std::move(session));
}

boost::asio::awaitable<std::expected<void, session::DeleteTokenError>> delete_session_quorum_tokens(
    SessionState& session, std::optional<secret_alloc::SecretVec> token_data) {
    co_return co_await delete_quorum_token(std::move(token_data), session, std::nullopt,
                                           &quorum_steps_delete_on_connection, kConsumedQuorumServices);
}

core::QuorumApproval copy_quorum_approval(const core::QuorumApproval& approval) {
    core::QuorumApproval copy{approval.token_data.clone(), {}};
    copy.signatures.reserve(approval.signatures.size());
    for (const auto& s : approval.signatures) copy.signatures.push_back({s.username, s.role, s.signature.clone()});
    return copy;
}

std::optional<std::uint32_t> quorum_token_service(std::span<const std::uint8_t> token_data) {
    if (token_data.size() < 4) return std::nullopt;
    // Bytes 2 and 3 hold the number, high byte first: 0x00 0x05 gives 5 and 0x01 0x02 gives 258.
    return (std::uint32_t{token_data[2]} << 8) | std::uint32_t{token_data[3]};
}

OperationApprovals::OperationApprovals(QuorumSteps steps, ApprovedQuorumTokenTracker& tracker, std::uint32_t service)
    : steps_(std::move(steps)), tracker_(&tracker), service_(service) {}

boost::asio::awaitable<std::expected<void, session::ApproveTokenError>> OperationApprovals::approve(
    const core::QuorumApproval& approval, std::string_view log_target) {
    // Cloned before the await but stored after acceptance, so a refused approval is not among
    // those withdraw() deletes.
    auto token_data = approval.token_data.clone();
    auto approved = co_await steps_.approve(copy_quorum_approval(approval));
    if (!approved) {
        co_await withdraw(log_target);
        co_return approved;
    }
    approved_.push_back(std::move(token_data));
    co_return approved;
}

boost::asio::awaitable<void> OperationApprovals::withdraw(std::string_view log_target) {
    // The list is emptied before the first suspension, so a second call does not send the same
    // deletions again.
    auto approved = std::exchange(approved_, {});
    for (auto& token_data : approved) {
        // The service is read from the token itself, before the data is moved away, and may differ
        // from service_. Data under four bytes leaves the tracker alone, yet its deletion is still
        // attempted.
        if (auto service = quorum_token_service(token_data.as_slice())) tracker_->remove(*service);
        auto deleted = co_await steps_.delete_token(std::move(token_data));
        if (!deleted) {
            platform::log(platform::LogLevel::warn, log_target,
                          "Quorum token approved for a failed operation could not be deleted. Error: {}",
                          deleted.error().display());
        }
    }
}

boost::asio::awaitable<std::expected<void, session::DeleteTokenError>> OperationApprovals::consume() {
    auto approved = std::exchange(approved_, {});
    if (approved.empty()) co_return std::expected<void, session::DeleteTokenError>{};
    // Forgotten before the deletions, so a failing one still leaves the session without the
    // approval.
    tracker_->remove(service_);
    for (auto& token_data : approved) {
        auto deleted = co_await steps_.delete_token(std::move(token_data));
        if (!deleted) co_return deleted;
    }
    co_return std::expected<void, session::DeleteTokenError>{};
}

void OperationApprovals::forget() {
    // The exchange also destroys the stored token data. With none stored, the tracker keeps
    // whatever it records for this service.
    if (std::exchange(approved_, {}).empty()) return;
    tracker_->remove(service_);
}

}  // namespace velmora::session
