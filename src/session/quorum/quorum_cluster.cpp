/*
 * Carries out quorum operations across the whole cluster: generating tokens, and reading or
 * setting quorum values and token timeouts. They share one shape: local checks where there are
 * any, then the connections, then requests to the HSMs run together, then a fold into the first
 * failure or a combined result. Since the requests run together, an error from one HSM says
 * nothing about what the others did. Setting a quorum value adds an approval stage in front and a
 * clean-up stage behind, both tied to the session's tracker of approved tokens.
 */
#include "session/quorum/quorum_cluster.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "async/join.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/quorum_services.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/quorum/partition_quorum.hpp"
#include "session/quorum/quorum_approve.hpp"
#include "session/quorum/quorum_consumption.hpp"
#include "session/quorum/quorum_token_requests.hpp"
#include "session/quorum/quorum_value_requests.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

// Tells the services that concern a key from the rest. Token generation demands a key for them,
// while reading or setting a quorum value refuses them.
bool key_service(std::uint32_t wire) { return wire == kUseKeyQuorumService || wire == kManageKeyQuorumService; }

// The cluster's connections; the provider or the HSMs gone, or none usable, is
// Device(Disconnected), no matching HSM Provider(InternalError).
template <class Op>
asio::awaitable<std::expected<HsmConnections, Op>> quorum_cluster_connections(const SessionState& session) {
    auto connections = co_await fetch_hsm_connections(session.internal());
    // An empty list falls through to an error, so a caller that gets a value has at least one
    // connection to send to.
    if (connections && !connections->empty()) co_return std::move(*connections);
    if (connections) {
        co_return std::unexpected(core::to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    if (connections.error().kind() == provider::GetHsmConnectionErrorKind::NoMatchingHsmFound) {
        co_return std::unexpected(core::to_operation_error<Op>(core::ProviderError::internal(std::move(connections.error()))));
    }
    co_return std::unexpected(core::to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
}

// Every connection's result in connection order: the first failure, or the values.
template <class T, class Op>
std::expected<std::vector<T>, Op> quorum_cluster_first_failure(std::vector<std::expected<T, Op>> results) {
    std::vector<T> out;
    out.reserve(results.size());
    for (auto& r : results) {
        // Later errors and the values gathered so far are dropped: value, error A, error B gives
        // error A.
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}

// The counterpart for requests that return no value. An empty list counts as success, so callers
// must have made sure that there was a connection to ask.
template <class Op>
std::expected<void, Op> quorum_cluster_first_failure(std::vector<std::expected<void, Op>> results) {
    for (auto& r : results) {
        if (!r) return std::unexpected(std::move(r.error()));
    }
    return {};
}

GenerateTokenError quorum_not_logged_in() {
    return core::to_operation_error<GenerateTokenError>(
        core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
}

// Handed by set_quorum_value to delete_quorum_token as the deletion to run on a connection; the
// trailing bool is ignored.
asio::awaitable<std::expected<void, session::DeleteTokenError>> quorum_cluster_delete_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, const TokenData& token_data, std::optional<bool> all_tokens,
    bool /*unused*/) {
    co_return co_await delete_quorum_token_on_connection(std::move(connection), token_data, all_tokens);
}

// The first role is the one the user has, the last the one that would have been accepted. The
// error takes a list of accepted roles, hence the array of one.
GenerateTokenError quorum_role_refused(core::UserRole role, std::string_view action, core::UserRole allowed) {
    const std::array<core::UserRole, 1> roles{allowed};
    return core::to_operation_error<GenerateTokenError>(core::AuthenticationError::incorrect_user_role(role, action, roles));
}

}  // namespace

std::uint32_t wire_service(QuorumService service) noexcept {
    switch (service) {
        case QuorumService::UserManagement: return kUserMgmtQuorumService;
        case QuorumService::MiscCryptoOfficer: return kMiscCoQuorumService;
        case QuorumService::SetPartitionData: return kSetPartitionDataQuorumService;
        case QuorumService::UseKey: return kUseKeyQuorumService;
        case QuorumService::ManageKey: return kManageKeyQuorumService;
    }
    // Reached only by a value that matches no case. A new enumerator needs its own case above, or
    // it would be sent as user management.
    return kUserMgmtQuorumService;
}

// Asks every HSM for a token and returns the tokens end to end in connection order. The checks run
// from user, role and session mode to cluster feature, connections and key, and the first to fail
// decides the error. A crypto user who asks for a key service without a key on a read-only session
// therefore gets SessionReadOnly, not the missing key error.
asio::awaitable<std::expected<secret_alloc::SecretVec, GenerateTokenError>> generate_quorum_token(
    SessionState& session, QuorumService service, std::optional<HsmKey> key) {
    const std::uint32_t wire = wire_service(service);
    auto user = co_await get_logged_in_user(session.internal());
    if (!user) co_return std::unexpected(quorum_not_logged_in());
    const auto type = co_await logged_in_user_type(session.internal());
    // An unknown type and these three types are answered as if nobody were logged in, so the role
    // split below only sees the remaining ones.
    if (!type || *type == codec::UserType::QX_2FA_CRYPTO_USER || *type == codec::UserType::QX_APPLIANCE_USER ||
        *type == codec::UserType::QX_CRYPTO_PRE_OFFICER) {
        co_return std::unexpected(quorum_not_logged_in());
    }
    // Whoever is left and is not an officer is handled as a crypto user. The two groups share no
    // service: officers are refused the key services, the others everything else.
    const bool officer = *type == codec::UserType::QX_CRYPTO_OFFICER || *type == codec::UserType::QX_CRYPTO_PCO;
    if (officer && key_service(wire)) {
        co_return std::unexpected(quorum_role_refused(core::UserRole(core::UserRoleKind::Admin),
                                                      "generate token for key related services",
                                                      core::UserRole(core::UserRoleKind::CryptoUser)));
    }
    if (!officer && !key_service(wire)) {
        co_return std::unexpected(quorum_role_refused(core::UserRole(core::UserRoleKind::CryptoUser),
                                                      "generate token for management services",
                                                      core::UserRole(core::UserRoleKind::Admin)));
    }
    if (!session.is_read_write()) {
        co_return std::unexpected(
            core::to_operation_error<GenerateTokenError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }
    if (wire == kSetPartitionDataQuorumService) {
        if (auto allowed = check_server_feature<GenerateTokenError>(session.internal(), cluster::Feature::MtlsConfiguration,
                                                                    "generate quorum token for cluster");
            !allowed) {
            co_return std::unexpected(std::move(allowed.error()));
        }
    }
    auto connections = co_await quorum_cluster_connections<GenerateTokenError>(session);
    if (!connections) co_return std::unexpected(std::move(connections.error()));
    // Stays 0 for services that take no key, and the request then carries that 0.
    std::uint64_t key_handle = 0;
    if (key_service(wire)) {
        if (!key) co_return std::unexpected(GenerateTokenError(GenerateTokenErrorKind::KeyNotProvidedForKeyQuorumService));
        key_handle = key->handle();
    } else if (key) {
        co_return std::unexpected(GenerateTokenError(GenerateTokenErrorKind::KeyProvidedForInvalidService));
    }

    std::vector<asio::awaitable<std::expected<secret_alloc::SecretVec, GenerateTokenError>>> requests;
    requests.reserve(connections->size());
    // The entries of the list are given up here and must not be used after this loop.
    for (auto& c : *connections) requests.push_back(generate_quorum_token_on_connection(std::move(c), key_handle, wire, *user));
    auto tokens = quorum_cluster_first_failure(co_await async::join_all(std::move(requests)));
    if (!tokens) co_return std::unexpected(std::move(tokens.error()));
    // Reserves one record per HSM, so three HSMs reserve 3 * kQuorumTokenRecordSize bytes. Records
    // end to end are also the layout that approve_mixes_services steps through when the token data
    // comes back with an approval.
    auto data = secret_alloc::SecretVec::with_capacity(tokens->size() * codec::kQuorumTokenRecordSize);
    for (const auto& t : *tokens) {
        if (!data.extend_from_slice(t.as_slice())) {
            co_return std::unexpected(
                core::to_operation_error<GenerateTokenError>(core::ProviderError(core::ProviderErrorKind::HostMemory)));
        }
    }
    co_return data;
}

namespace {

// Takes the connections by value so that each coroutine owns its list; list_cluster_quorum_values
// starts two of them from the same one.
asio::awaitable<std::expected<std::uint8_t, ListQuorumValuesError>> quorum_cluster_value(HsmConnections connections,
                                                                                         std::uint32_t service) {
    co_return co_await list_quorum_value_on_all_connections(std::move(connections), service);
}

}  // namespace

asio::awaitable<std::expected<std::uint8_t, ListQuorumValuesError>> list_quorum_values(
    SessionState& session, std::uint32_t service) {
    // Refused before any connection is fetched. quorum_step_error_into reports this kind as
    // Approval(NotImplemented).
    if (key_service(service)) {
        co_return std::unexpected(ListQuorumValuesError(session::ListQuorumValuesErrorKind::KeyQuorumNotSuported));
    }
    auto connections = co_await quorum_cluster_connections<ListQuorumValuesError>(session);
    if (!connections) co_return std::unexpected(std::move(connections.error()));
    co_return co_await quorum_cluster_value(std::move(*connections), service);
}

// Reads the user management and MiscCo values together, then the partition data value if the
// cluster feature check allows it. The partition field stays empty when that check fails with a
// Provider error, so an empty field is a normal result that callers must expect.
asio::awaitable<std::expected<ClusterQuorumValues, ListQuorumValuesError>> list_cluster_quorum_values(
    SessionState& session) {
    auto connections = co_await quorum_cluster_connections<ListQuorumValuesError>(session);
    if (!connections) co_return std::unexpected(std::move(connections.error()));
    auto [user_mgmt, misc_co] = co_await async::join(quorum_cluster_value(*connections, kUserMgmtQuorumService),
                                                     quorum_cluster_value(*connections, kMiscCoQuorumService));
    std::optional<std::uint8_t> partition;
    auto feature = check_server_feature<ListQuorumValuesError>(session.internal(), cluster::Feature::MtlsConfiguration,
                                                               "list quorum values");
    std::optional<ListQuorumValuesError> third;
    if (feature) {
        auto value = co_await quorum_cluster_value(*connections, kSetPartitionDataQuorumService);
        // Returned at once, and so ahead of any error that the first two reads may already hold.
        if (!value) co_return std::unexpected(std::move(value.error()));
        partition = *value;
    } else if (feature.error().kind() == session::ListQuorumValuesErrorKind::Provider) {
        platform::log(LogLevel::trace, kQuorumLogTarget,
                      "Remapping to OperationNotImplemented to None for list quorum values for cluster");
    } else {
        third = std::move(feature.error());
    }
    // The order fixes which error wins: if both reads failed, the one of misc_co is returned, and
    // the feature error comes last.
    if (!misc_co) co_return std::unexpected(std::move(misc_co.error()));
    if (!user_mgmt) co_return std::unexpected(std::move(user_mgmt.error()));
    if (third) co_return std::unexpected(std::move(*third));
    co_return ClusterQuorumValues{*user_mgmt, *misc_co, partition};
}

// Works in four stages: refusals, the approval, the change on every HSM, and clean-up. Once the
// approval has succeeded, all paths must run through the clean-up at the end, or the tracker and
// the HSMs would keep an approval whose operation is over.
asio::awaitable<std::expected<void, SetQuorumValueError>> set_quorum_value(SessionState& session,
                                                                           QuorumService service, std::uint8_t value,
                                                                           std::optional<core::QuorumApproval> approval) {
    const std::uint32_t wire = wire_service(service);
    const auto type = co_await logged_in_user_type(session.internal());
    // A missing user, a missing type and a type other than the two officer types all give the same
    // error.
    if (!co_await get_logged_in_user(session.internal()) || !type ||
        (*type != codec::UserType::QX_CRYPTO_OFFICER && *type != codec::UserType::QX_CRYPTO_PCO)) {
        co_return std::unexpected(SetQuorumValueError(SetQuorumValueErrorKind::AdminNotLoggedIn));
    }
    // Everything that can be refused here is, before an approval reaches the HSMs.
    if (!session.is_read_write()) {
        co_return std::unexpected(
            core::to_operation_error<SetQuorumValueError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }
    if (key_service(wire)) co_return std::unexpected(SetQuorumValueError(SetQuorumValueErrorKind::NotImplemented));
    if (wire == kSetPartitionDataQuorumService) {
        if (auto allowed = check_server_feature<SetQuorumValueError>(session.internal(), cluster::Feature::MtlsConfiguration,
                                                                     "set quorum value for cluster");
            !allowed) {
            co_return std::unexpected(std::move(allowed.error()));
        }
    }
    // The approval is moved into the approve call below, so the token bytes and the service that
    // the clean-up needs are copied out first.
    std::optional<secret_alloc::SecretVec> approved_tokens;
    std::optional<std::uint32_t> approved_service;
    if (approval) {
        const auto tokens = approval->token_data.as_slice();
        // The same two bytes as in approve_token_service: 0x00 0x07 gives 7. With fewer than four
        // bytes the service stays unset and the removals that depend on it are skipped.
        if (tokens.size() >= 4) approved_service = (std::uint32_t{tokens[2]} << 8) | tokens[3];
        approved_tokens.emplace(approval->token_data.clone());
        // On failure this call has already withdrawn the token from the HSMs that accepted it, as
        // far as they allowed, so returning directly is enough.
        if (auto approved = co_await approve_quorum_token_for_operation(session, std::move(*approval)); !approved) {
            co_return std::unexpected(
                SetQuorumValueError(SetQuorumValueErrorKind::Approval, {core::Field::value(core::InnerErrorBox(std::move(approved.error())))}));
        }
    }

    std::expected<void, SetQuorumValueError> outcome;
    auto connections = co_await quorum_cluster_connections<SetQuorumValueError>(session);
    if (!connections) {
        // Stored instead of returned: the approval has been made by now, and the failure branch
        // below still has to undo it.
        outcome = std::unexpected(std::move(connections.error()));
    } else {
        std::vector<asio::awaitable<std::expected<void, SetQuorumValueError>>> sets;
        sets.reserve(connections->size());
        for (auto& c : *connections) sets.push_back(set_quorum_value_on_connection(std::move(c), wire, value));
        outcome = quorum_cluster_first_failure(co_await async::join_all(std::move(sets)));
    }
    auto& tracker = session.internal().approved_quorum_token_tracker;
    if (!outcome) {
        // What was approved for this operation goes with it, and only that.
        if (approved_tokens) {
            if (approved_service) tracker.remove(*approved_service);
            auto deleted = co_await delete_quorum_token(std::move(approved_tokens), session, std::nullopt,
                                                        &quorum_cluster_delete_on_connection, {});
            // A failed deletion is only logged; the caller is told why the value change failed.
            if (!deleted) {
                platform::log(LogLevel::warn, kQuorumLogTarget,
                              "Quorum token approved for a failed quorum value change could not be deleted. Error: {}",
                              deleted.error().display());
            }
        }
        co_return outcome;
    }
    // Runs even if this call brought no approval, because one recorded earlier through
    // approve_quorum_token would otherwise remain under this service after the change.
    tracker.remove(wire);
    // The approval was recorded under the service named in its token, which need not equal wire,
    // so that entry is removed as well.
    if (approved_service) tracker.remove(*approved_service);
    co_return outcome;
}

asio::awaitable<std::expected<void, session::SetTokenTimeoutError>> set_timeout_quorum_token(
    SessionState& session, std::chrono::nanoseconds timeout, bool for_first_timeout) {
    using Error = session::SetTokenTimeoutError;
    if (!session.is_read_write()) {
        co_return std::unexpected(core::to_operation_error<Error>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }
    auto connections = co_await quorum_cluster_connections<Error>(session);
    if (!connections) co_return std::unexpected(std::move(connections.error()));
    // Truncates to whole seconds and raises negatives to 0: 1.9 s becomes 1 and -5 s becomes 0.
    // The clamp must come before the cast, as a negative count would wrap to a huge unsigned
    // number.
    const auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    std::vector<asio::awaitable<std::expected<void, Error>>> sets;
    sets.reserve(connections->size());
    for (auto& c : *connections) sets.push_back(set_quorum_token_timeout_on_connection(std::move(c), seconds, for_first_timeout));
    co_return quorum_cluster_first_failure(co_await async::join_all(std::move(sets)));
}

// Reads the timeouts from every HSM and returns them only if all agree, so one answer stands for
// the whole cluster.
asio::awaitable<std::expected<codec::TokenTimeouts, session::ListTokenTimeoutsError>> list_timeouts_quorum_token(
    SessionState& session) {
    using Error = session::ListTokenTimeoutsError;
    auto connections = co_await quorum_cluster_connections<Error>(session);
    if (!connections) co_return std::unexpected(std::move(connections.error()));
    std::vector<asio::awaitable<std::expected<codec::TokenTimeouts, Error>>> reads;
    reads.reserve(connections->size());
    for (auto& c : *connections) reads.push_back(list_quorum_token_timeouts_on_connection(std::move(c)));
    auto pairs = quorum_cluster_first_failure(co_await async::join_all(std::move(reads)));
    if (!pairs) co_return std::unexpected(std::move(pairs.error()));
    // Both the comparison and the return below call front(), which needs at least one element.
    if (pairs->empty()) {
        co_return std::unexpected(core::to_operation_error<Error>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    // Every answer is compared with the first: A, A, B is Inconsistent, while a single HSM always
    // agrees with itself.
    if (std::any_of(pairs->begin(), pairs->end(), [&](const auto& p) { return p != pairs->front(); })) {
        co_return std::unexpected(Error(session::ListTokenTimeoutsErrorKind::Inconsistent));
    }
    co_return pairs->front();
}

}  // namespace velmora::session
