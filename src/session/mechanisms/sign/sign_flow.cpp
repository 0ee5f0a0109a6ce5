/*
 * Settles an operation's quorum approval and empties a stream's pending input. Approving sends a
 * copy, so the token data remains for consume or discard to delete; either one marks the approval
 * settled, which turns a later discard into a no-op.
 */
#include "session/mechanisms/sign/sign_flow.hpp"

#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "session/core/quorum_services.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

std::optional<secret_alloc::SecretVec> sign_flow_token_data(const core::QuorumApproval& approval) {
    return approval.token_data.clone();
}

}  // namespace

// The caller must already hold the write lock. It is released only after the exchange, so the next
// holder finds an empty buffer.
StreamBytes take_sign_input(PendingBufferState& pending, async::WriteGuard held) {
    StreamBytes taken = std::exchange(pending.bytes, StreamBytes{});
    held.unlock();
    return taken;
}

asio::awaitable<std::expected<void, ApproveTokenError>> SignApproval::approve() const {
    if (!approval_) co_return std::expected<void, ApproveTokenError>{};
    core::QuorumApproval copy{approval_->token_data.clone(), {}};
    copy.signatures.reserve(approval_->signatures.size());
    for (const auto& s : approval_->signatures) copy.signatures.push_back({s.username, s.role, s.signature.clone()});
    co_return co_await steps_.approve(std::move(copy));
}

asio::awaitable<void> SignApproval::discard(SessionState& session, const SignApprovalTexts& texts) {
    if (settled_) co_return;
    // Set before the first wait, so a second discard returns at once. A failed consume has set it
    // too, so the discard that follows does not delete again.
    settled_ = true;
    if (!approval_) co_return;
    auto token = sign_flow_token_data(*approval_);
    if (auto deleted = co_await steps_.delete_token(std::move(token)); !deleted) {
        platform::log(LogLevel::warn, texts.log_target, "{}{}", texts.delete_failed, deleted.error().display());
    }
    // Reached even when the deletion failed, which is only logged.
    session.internal().approved_quorum_token_tracker.remove(kUseKeyQuorumService);
}

asio::awaitable<std::expected<void, DeleteTokenError>> SignApproval::consume(SessionState& session,
                                                                             const SignApprovalTexts& texts) {
    settled_ = true;
    if (!approval_) co_return std::expected<void, DeleteTokenError>{};
    // Forgotten before the deletion is awaited, whatever its result.
    session.internal().approved_quorum_token_tracker.remove(kUseKeyQuorumService);
    auto token = sign_flow_token_data(*approval_);
    auto consumed = co_await steps_.delete_token(std::move(token));
    if (!consumed && !texts.consume_failed.empty()) {
        platform::log(LogLevel::warn, texts.log_target, "{}{}", texts.consume_failed, consumed.error().display());
    }
    co_return consumed;
}

}  // namespace velmora::session
