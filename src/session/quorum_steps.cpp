/*
 * Binds a session into the two callables a guarded operation runs, one approving and one deleting
 * the used token. Both capture the shared pointer, so holding the QuorumSteps keeps the session
 * alive.
 */
#include "session/quorum_steps.hpp"

#include <utility>

#include "session/quorum_approve.hpp"
#include "session/quorum_consumption.hpp"
#include "session/quorum_token_requests.hpp"

namespace velmora::session {

namespace {

// Adapts the per-connection request to the four-argument callback by dropping the last flag.
// token_data is a reference and must outlive the awaited request.
boost::asio::awaitable<std::expected<void, provider::DeleteTokenError>> quorum_steps_delete_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, const TokenData& token_data, std::optional<bool> all_tokens,
    bool /*unused*/) {
    co_return co_await delete_quorum_token_on_connection(std::move(connection), token_data, all_tokens);
}

}  // namespace

QuorumSteps session_quorum_steps(std::shared_ptr<BreltonSession> session) {
    QuorumApprover approve = [session](core::QuorumApproval approval) {
        return approve_quorum_token(session, std::move(approval));
    };
    QuorumTokenDeleter remove = [session](std::optional<std::vector<std::uint8_t>> token_data) {
        return delete_quorum_token(std::move(token_data), session, std::nullopt, &quorum_steps_delete_on_connection);
    };
    return QuorumSteps{std::move(approve), std::move(remove)};
}

}  // namespace velmora::session
