#include "session/admin/key_sharing.hpp"

#include <algorithm>
#include <utility>

#include "async/join.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/admin/admin_errors.hpp"
#include "session/availability/key_availability.hpp"
#include "session/availability/key_info.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/quorum_services.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/lifecycle/object_deletion.hpp"
#include "session/mechanisms/wrap_derive/wrap_key.hpp"
#include "session/quorum/quorum_approve.hpp"
#include "session/quorum/quorum_consumption.hpp"
#include "session/quorum/quorum_token_requests.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

using ShareResult = std::expected<void, KeyShareError>;
constexpr std::uint64_t kShareMinimumAvailability = 2;

asio::awaitable<std::expected<void, session::DeleteTokenError>> share_delete_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, const TokenData& token_data, std::optional<bool> all_tokens,
    bool /*unused*/) {
    co_return co_await delete_quorum_token_on_connection(std::move(connection), token_data, all_tokens);
}

asio::awaitable<ShareResult> share_on_connection(std::shared_ptr<connection::HsmConnection> connection,
                                                 std::uint64_t handle, std::string user_name, std::uint32_t role_code,
                                                 ShareOperation operation) {
    co_return co_await share_key_on_connection(std::move(connection), handle, std::move(user_name), role_code, operation);
}

asio::awaitable<std::optional<std::uint32_t>> share_node_of(std::shared_ptr<connection::HsmConnection> connection) {
    co_return co_await get_node_id(*connection);
}

std::string node_list(std::span<const std::uint32_t> nodes) {
    std::string out;
    for (const std::uint32_t node : nodes) {
        if (!out.empty()) out += ", ";
        out += std::to_string(node);
    }
    return out;
}

// Every HSM's share, then what the cluster knows of the key, folded into one result.
asio::awaitable<ShareResult> share_everywhere(SessionState& session, HsmKey key,
                                              const std::string& user_name, std::uint32_t role_code,
                                              ShareOperation operation) {
    const BreltonSessionInternal& internal = session.internal();
    auto connections = co_await fetch_hsm_connections(internal);
    if (!connections) co_return std::unexpected(key_share_error_from_connection_lookup(std::move(connections.error())));
    // No HSM to share on is no share.
    if (connections->empty()) {
        co_return std::unexpected(core::to_operation_error<KeyShareError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }

    auto availability = co_await update_key_availability(internal, key);
    if (!availability) co_return std::unexpected(key_share_error_from_connection_lookup(std::move(availability.error())));
    if (!availability->enough) {
        co_return std::unexpected(core::to_operation_error<KeyShareError>(
            core::KeyUsageError::availability_check_failed(std::to_string(key.handle()), kShareMinimumAvailability)));
    }

    platform::log(LogLevel::trace, kKeyShareLogTarget, "{} key with handle {}",
                  operation == ShareOperation::Unshare ? "Unsharing" : "Sharing", key.handle());
    std::vector<asio::awaitable<ShareResult>> shares;
    std::vector<asio::awaitable<std::optional<std::uint32_t>>> node_ids;
    for (const auto& connection : *connections) {
        shares.push_back(share_on_connection(connection, key.handle(), user_name, role_code, operation));
        node_ids.push_back(share_node_of(connection));
    }
    auto answers = co_await async::join_all(std::move(shares));
    const auto nodes = co_await async::join_all(std::move(node_ids));
    // A node that holds the key but is not connected never got the request: there the
    // share stays as it was, so the change is not the cluster's.
    if (const auto* persistent = key.persistent()) {
        for (const std::uint32_t node : (*persistent)->available_nodes.snapshot()) {
            if (std::find(nodes.begin(), nodes.end(), std::optional(node)) != nodes.end()) continue;
            answers.emplace_back(std::unexpected(
                core::to_operation_error<KeyShareError>(core::DeviceError(core::DeviceErrorKind::Disconnected))));
        }
    }

    auto info = co_await get_single_key_info(internal, session.is_read_only(), key);
    if (!info) {
        co_return std::unexpected(KeyShareError(KeyShareErrorKind::GetKeyInfo, core::payload(std::move(info.error()))));
    }
    co_return fold_share_answers(std::move(answers), nodes, *info, operation);
}

}  // namespace

std::string_view shared_word(ShareOperation operation) noexcept {
    return operation == ShareOperation::Unshare ? "unshared" : "shared";
}

std::expected<std::uint32_t, KeyShareError> share_role_code(const core::UserRole& role) {
    switch (role.kind()) {
        case core::UserRoleKind::CryptoUser: return 1;
        case core::UserRoleKind::Admin: return 2;
        case core::UserRoleKind::UnactivatedAdmin: return 6;
        case core::UserRoleKind::Internal: break;
    }
    return std::unexpected(KeyShareError(KeyShareErrorKind::InvalidRole, core::payload(role)));
}

ShareOutcome share_outcome(const ShareResult& answer, const KeyInfo& info) {
    if (answer) return ShareOutcome::Applied;
    switch (answer.error().kind()) {
        case KeyShareErrorKind::KeyAlreadyShared: return ShareOutcome::AlreadyDone;
        case KeyShareErrorKind::InvalidInput:
            // Under a quorum the HSM's refusal is not an earlier share's trace.
            if (info.manage_key_quorum_value.value_or(0) >= 2 || info.use_key_quorum_value.value_or(0) >= 2) {
                return ShareOutcome::Failed;
            }
            return ShareOutcome::AlreadyDone;
        default: return ShareOutcome::Failed;
    }
}

ShareResult fold_share_answers(std::vector<ShareResult> answers, std::span<const std::optional<std::uint32_t>> nodes,
                               const KeyInfo& info, ShareOperation operation) {
    std::optional<KeyShareError> failure;
    std::vector<std::uint32_t> applied;
    std::size_t done = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        switch (share_outcome(answers[i], info)) {
            case ShareOutcome::Applied:
                if (i < nodes.size() && nodes[i]) applied.push_back(*nodes[i]);
                break;
            case ShareOutcome::AlreadyDone: ++done; break;
            case ShareOutcome::Failed:
                if (!failure) failure = std::move(answers[i].error());
                break;
        }
    }
    if (failure) {
        // Some HSMs changed and the others did not: the caller must know which.
        const bool some_applied = std::any_of(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); });
        if (!some_applied) return std::unexpected(std::move(*failure));
        return std::unexpected(KeyShareError(KeyShareErrorKind::AppliedOnSomeNodes,
                                             {core::Field::text(std::string(shared_word(operation))),
                                              core::Field::text(node_list(applied)),
                                              core::Field::value(core::InnerErrorBox(std::move(*failure)))}));
    }
    if (done == answers.size()) {
        return std::unexpected(KeyShareError(KeyShareErrorKind::KeyAlreadyShared, core::payload(std::string(shared_word(operation)))));
    }
    return {};
}

asio::awaitable<ShareResult> share_key(SessionState& session, HsmKey key, std::string user_name,
                                       core::UserRole user_role, ShareOperation operation,
                                       std::optional<core::QuorumApproval> approval) {
    if (key.ephemeral() != nullptr) co_return std::unexpected(KeyShareError(KeyShareErrorKind::CannotShareSessionKey));
    const auto role = co_await get_logged_in_user_role(session.internal());
    if (!role) co_return std::unexpected(KeyShareError(KeyShareErrorKind::NotLoggedIn));
    if (role->kind() != core::UserRoleKind::CryptoUser) {
        co_return std::unexpected(
            KeyShareError(KeyShareErrorKind::CryptoUserNotLoggedIn, core::payload(std::string(share_word(operation)))));
    }
    // Local refusals come before the approval: an approval is spent on nothing that could
    // have been refused without it.
    if (!session.is_read_write()) {
        co_return std::unexpected(core::to_operation_error<KeyShareError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }
    const auto role_code = share_role_code(user_role);
    if (!role_code) co_return std::unexpected(role_code.error());

    std::optional<secret_alloc::SecretVec> token_data;
    if (approval) {
        token_data.emplace(approval->token_data.clone());
        if (auto approved = co_await approve_quorum_token_for_operation(session, std::move(*approval)); !approved) {
            co_return std::unexpected(KeyShareError(KeyShareErrorKind::Approval, core::payload(std::move(approved.error()))));
        }
    }

    auto shared = co_await share_everywhere(session, key, user_name, *role_code, operation);
    // A share that brought no approval used none of the session's.
    if (!token_data) co_return shared;

    // The approval was made for this share only: it must not outlive it.
    session.internal().approved_quorum_token_tracker.remove(kManageKeyQuorumService);
    if (!shared) {
        auto deleted = co_await delete_quorum_token(std::move(token_data), session, std::nullopt,
                                                    &share_delete_on_connection, {});
        if (!deleted) {
            platform::log(LogLevel::warn, kKeyShareLogTarget,
                          "Quorum token approved for a failed key {} could not be deleted. Error: {}", share_word(operation),
                          deleted.error().display());
        }
        co_return shared;
    }
    auto deleted =
        co_await delete_quorum_token(std::move(token_data), session, std::nullopt, &share_delete_on_connection, {});
    if (!deleted) {
        co_return std::unexpected(KeyShareError(KeyShareErrorKind::TokenDeletion, core::payload(std::move(deleted.error()))));
    }
    co_return ShareResult{};
}

}  // namespace velmora::session
