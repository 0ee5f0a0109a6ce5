/*
 * Checks the session, fetches the cluster's connections, runs the caller's deletion on them
 * together, and drops the given services from the session's tracker at the end. The checks come
 * first, so a refused caller causes no deletion on an HSM. The tracker is touched after the last
 * outcome has been examined, which keeps it unchanged on every error path.
 */
#include "session/quorum/quorum_consumption.hpp"

#include <utility>

#include "async/join.hpp"
#include "core/device_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/core/connection_choice.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using DeleteOutcome = std::expected<void, DeleteTokenError>;

asio::awaitable<DeleteOutcome> delete_quorum_token(TokenData token_data, SessionState& session,
                                                   std::optional<bool> admin,
                                                   DeleteTokensOnConnection delete_on_connection,
                                                   std::span<const std::uint32_t> forgotten) {
    const auto user = co_await logged_in_user_type(session.internal());
    if (!user) co_return std::unexpected(DeleteTokenError(DeleteTokenErrorKind::NotLoggedIn));
    // An absent flag counts as false, so the role check applies to an explicit true alone.
    if (admin.value_or(false) && *user != codec::UserType::QX_CRYPTO_OFFICER) {
        co_return std::unexpected(DeleteTokenError(DeleteTokenErrorKind::AdminNotLoggedIn));
    }
    if (!session.is_read_write()) {
        co_return std::unexpected(
            core::to_operation_error<DeleteTokenError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }

    auto connections = co_await fetch_hsm_connections(session.internal());
    if (!connections) {
        co_return std::unexpected(
            core::to_operation_error<DeleteTokenError>(core::ProviderError::internal(std::move(connections.error()))));
    }
    // Nothing deleted anywhere: the approvals stay, as after any failed deletion.
    if (connections->empty()) {
        // Without this exit the join would have no outcomes, the error loop would find nothing,
        // and the approvals would be dropped as if deleted.
        co_return std::unexpected(
            core::to_operation_error<DeleteTokenError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    std::vector<asio::awaitable<DeleteOutcome>> deletions;
    deletions.reserve(connections->size());
    // The callback takes the token data by reference; the copy in this coroutine's frame must
    // outlive the join below.
    for (auto& c : *connections) deletions.push_back(delete_on_connection(std::move(c), token_data, admin, false));
    auto outcomes = co_await async::join_all(std::move(deletions));
    for (auto& outcome : outcomes) {
        if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    }
    auto& tracker = session.internal().approved_quorum_token_tracker;
    for (const std::uint32_t service : forgotten) tracker.remove(service);
    co_return DeleteOutcome{};
}

}  // namespace velmora::session
