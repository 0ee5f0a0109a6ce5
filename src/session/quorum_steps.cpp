#include "session/quorum_steps.hpp"

#include <utility>

namespace velmora::session {

namespace {

boost::asio::awaitable<std::expected<void, provider::ApproveTokenError>> quorum_steps_refuse_approval(
    core::QuorumApproval /*approval*/) {
    co_return std::unexpected(provider::ApproveTokenError(provider::ApproveTokenErrorKind::NotImplemented));
}

boost::asio::awaitable<std::expected<void, provider::DeleteTokenError>> quorum_steps_refuse_deletion(
    std::optional<std::vector<std::uint8_t>> /*token_data*/) {
    co_return std::unexpected(provider::DeleteTokenError(provider::DeleteTokenErrorKind::NotImplemented));
}

}  // namespace

QuorumSteps session_quorum_steps(std::shared_ptr<BreltonSession> /*session*/) {
    return QuorumSteps{&quorum_steps_refuse_approval, &quorum_steps_refuse_deletion};
}

}  // namespace velmora::session
