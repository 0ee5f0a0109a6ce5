/*
 * Reads and writes boolean HSM policies on all HSM connections of a session and folds the
 * per-connection results into one answer. Reading gathers a policy list from each connection and
 * merges the lists for one kind; writing sends the same policy to each connection once the quorum
 * step has passed. The mTLS and audit log functions add their own checks and then go through the
 * same get and set. The two command records supply the request, the answer parsing and the error
 * mapping that the command driver uses, and HSM refusals are turned into operation errors by the
 * two firmware mappings.
 */
#include "session/admin/policy_operations.hpp"

#include <utility>

#include <fmt/format.h>

#include "async/join.hpp"
#include "core/device_errors.hpp"
#include "platform/log.hpp"
#include "session/admin/mtls_trust_anchors.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/quorum_services.hpp"
#include "session/core/session_state.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/quorum/partition_quorum.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::PolicyType;
using platform::LogLevel;

namespace {

using PolicyList = std::vector<HsmPolicy>;
using ListPoliciesResult = std::expected<PolicyList, ListPoliciesError>;
using SetPolicyResult = std::expected<void, SetPolicyError>;

// Builds the same authentication error for both operations, so a login missing on the session side
// and one refused by the HSM during a listing look alike to the caller.
template <class Op>
Op not_logged_in() {
    return core::to_operation_error<Op>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
}

// Failing to obtain the connections is not a refusal by an HSM, so it is carried as an internal
// provider error with the original error inside.
template <class Op>
Op fetch_failed(provider::GetHsmConnectionError error) {
    return core::to_operation_error<Op>(core::ProviderError::internal(std::move(error)));
}

}  // namespace

// The officer and the user variant of a missing login become one error. Kinds without a case leave
// the switch and go through the general conversion at the end.
ListPoliciesError list_policies_error_from_firmware(core::FirmwareError error) {
    using Fw = core::FirmwareErrorKind;
    switch (error.kind()) {
        case Fw::OfficerNotLoggedIn:
        case Fw::UserNotLoggedIn: return not_logged_in<ListPoliciesError>();
        case Fw::FunctionFailed:
            return core::to_operation_error<ListPoliciesError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case Fw::DeviceFailure:
            return core::to_operation_error<ListPoliciesError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        default: break;
    }
    return core::to_operation_error<ListPoliciesError>(std::move(error));
}

// Differs from the listing's mapping in two places: a missing login is reported as
// AdminNotLoggedIn, and SessionNotAllowed is read as NoMtlsConnection. The set operation can
// therefore yield two login errors: UserNotLoggedIn from the check in set_policy, before anything
// is sent, and AdminNotLoggedIn when the HSM itself refuses the write.
SetPolicyError set_policy_error_from_firmware(core::FirmwareError error) {
    using Fw = core::FirmwareErrorKind;
    switch (error.kind()) {
        case Fw::OfficerNotLoggedIn:
        case Fw::UserNotLoggedIn: return SetPolicyError(session::SetPolicyErrorKind::AdminNotLoggedIn);
        case Fw::FunctionFailed:
            return core::to_operation_error<SetPolicyError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case Fw::DeviceFailure:
            return core::to_operation_error<SetPolicyError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case Fw::SessionNotAllowed: return SetPolicyError(session::SetPolicyErrorKind::NoMtlsConnection);
        default: break;
    }
    // The error is moved only here, after the switch has read its kind.
    return core::to_operation_error<SetPolicyError>(std::move(error));
}

// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace policy_operations_detail {

// The firmware's refusal is logged as it came, then as the operation's error.
struct PolicyRefusal {
    // Passes the result through unchanged. Logging has to happen before the conversion, because
    // that maps several firmware kinds to one error: OfficerNotLoggedIn and UserNotLoggedIn can
    // only be told apart in this line of the log.
    template <class T>
    static std::expected<T, core::FirmwareError> logged(std::expected<T, core::FirmwareError> read) {
        if (!read) platform::log(LogLevel::err, kPolicyOpsLogTarget, "Received FirmwareError {}", read.error().display());
        return read;
    }
    // Names the connection because one operation addresses several HSMs and the error handed back
    // to the caller does not say which of them refused.
    template <class Op>
    static void refused(const connection::HsmConnection& connection, const Op& error) {
        platform::log(LogLevel::err, kPolicyOpsLogTarget, "Received error on connection {}:{}", connection.display(),
                      error.display());
    }
};

struct ListPolicyCommand : PolicyRefusal {
    using Error = ListPoliciesError;
    // A listing changes nothing on the HSM, so the request is marked as repeatable, unlike the
    // write below.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kPolicyOpsLogTarget,
        .sending = "Sending a list policy request over e2e",
        .refusal_line = true,
    };

    [[nodiscard]] static auto request(std::uint32_t session_handle) {
        platform::log(LogLevel::trace, kPolicyOpsLogTarget, "Generating a list policy request packet to send over e2e");
        return codec::create_list_policy_request(session_handle);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return logged(codec::process_list_policy_response(std::move(response)));
    }
    // One handler for each way the command can fail, in order: building the request, the HSM's
    // refusal, choosing, and the connection. Only the refusal needs a mapping of its own here.
    static Error error(CommandFailure<core::InnerErrorBox, core::FirmwareError> failure) {
        return failure.read(
            internal_request_error,
            [](core::FirmwareError error) -> Error { return list_policies_error_from_firmware(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

// Carries the policy to write, so request is a member function here, while the listing's needs no
// state and is static.
struct SetPolicyCommand : PolicyRefusal {
    using Error = SetPolicyError;
    static constexpr CommandTraits kTraits{.safety = RequestSafety::NotRepeatable, .refusal_line = true};

    HsmPolicy policy;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_set_policy_request(session_handle, policy);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return logged(codec::process_set_policy_response(std::move(response)));
    }
    static Error error(CommandFailure<codec::SetPolicyRequestError, core::FirmwareError> failure) {
        return failure.read(
            [](codec::SetPolicyRequestError error) -> Error {
                // The codec can reject the policy while the request is being built. That gives the
                // caller the same PolicyNotDefined as the check for an undefined kind in
                // set_policy; other build failures are internal.
                if (error.kind() == codec::SetPolicyRequestErrorKind::InvalidPolicyError) {
                    return SetPolicyError(session::SetPolicyErrorKind::PolicyNotDefined);
                }
                return core::to_operation_error<SetPolicyError>(core::ProviderError::internal(std::move(error)));
            },
            [](core::FirmwareError error) -> Error { return set_policy_error_from_firmware(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

}  // namespace policy_operations_detail
using policy_operations_detail::ListPolicyCommand;
using policy_operations_detail::SetPolicyCommand;

// Counts the lists that contain the kind and compares each value found with the first one. Example
// with three HSMs: true, true, true gives true; true, false, true gives an empty optional; true,
// false and a list without the kind gives PartiallyCoverage, since coverage is judged before
// disagreement.
std::expected<std::optional<bool>, PolicyCoverageError> merge_policy_lists(core::PolicyType kind,
                                                                         std::span<const std::vector<HsmPolicy>> lists) {
    std::size_t covering = 0;
    std::optional<bool> first;
    bool differ = false;
    for (const auto& list : lists) {
        // Set per list, so a kind listed twice raises the count by one. Both values are still
        // compared, and two different values within one list count as a disagreement.
        bool covers = false;
        for (const HsmPolicy& entry : list) {
            if (entry.type != kind) continue;
            covers = true;
            if (!first) {
                first = entry.value;
            } else if (*first != entry.value) {
                differ = true;
            }
        }
        if (covers) ++covering;
    }
    // Must come before the size comparison: with no lists at all both numbers are 0, and the
    // function would otherwise return the empty optional that stands for disagreement.
    if (covering == 0) return std::unexpected(PolicyCoverageError(PolicyCoverageErrorKind::NoCoverage));
    if (covering != lists.size()) return std::unexpected(PolicyCoverageError(PolicyCoverageErrorKind::PartiallyCoverage));
    if (differ) return std::optional<bool>{};
    return first;
}

// Takes the shared pointer by value, so the coroutine frame keeps the connection alive while the
// command, which gets only a reference, is running.
asio::awaitable<ListPoliciesResult> list_policies_on_connection(std::shared_ptr<connection::HsmConnection> connection) {
    auto policies = co_await run_command_on(*connection, ListPolicyCommand{});
    if (!policies) co_return std::unexpected(std::move(policies.error()));
    platform::log(LogLevel::info, kPolicyOpsLogTarget, "Successfully listed policies on connection {}",
                  connection->display());
    co_return std::move(*policies);
}

asio::awaitable<SetPolicyResult> set_policy_on_connection(std::shared_ptr<connection::HsmConnection> connection,
                                                          HsmPolicy policy) {
    // The empty braces initialise the PolicyRefusal base, which comes first in aggregate
    // initialisation; the policy then fills the member.
    if (auto done = co_await run_command_on(*connection, SetPolicyCommand{{}, policy}); !done) {
        co_return std::unexpected(std::move(done.error()));
    }
    platform::log(LogLevel::info, kPolicyOpsLogTarget, "Successfully set {} policy to {} on connection {}",
                  core::display_of(policy.type), policy.value, connection->display());
    co_return SetPolicyResult{};
}

asio::awaitable<std::expected<PolicyState, ListPoliciesError>> get_policy(SessionState& session, HsmPolicy policy) {
    // A user type of 0 means nobody is logged in. This is checked before any connection is
    // fetched.
    if (co_await get_logged_in_user_type(session.internal()) == 0) co_return std::unexpected(not_logged_in<ListPoliciesError>());
    platform::log(LogLevel::trace, kPolicyOpsLogTarget, "Getting connections to the HSM");
    auto connections = co_await fetch_hsm_connections(session.internal());
    if (!connections) co_return std::unexpected(fetch_failed<ListPoliciesError>(std::move(connections.error())));
    // An awaitable does not run until it is awaited, so this loop only collects the reads and
    // join_all starts them.
    std::vector<asio::awaitable<ListPoliciesResult>> steps;
    for (const auto& c : *connections) steps.push_back(list_policies_on_connection(c));
    auto results = co_await async::join_all(std::move(steps));
    std::vector<PolicyList> lists;
    for (auto& r : results) {
        // One failed read fails the whole call. Merging the remaining lists would give a value
        // that does not speak for every HSM.
        if (!r) co_return std::unexpected(std::move(r.error()));
        lists.push_back(std::move(*r));
    }
    // Tested after the reads, so a connection or HSM error takes precedence over PolicyNotDefined.
    if (policy.type == PolicyType::Undefined) {
        platform::log(LogLevel::err, kPolicyOpsLogTarget, "Can not parse undefined policy to get");
        co_return std::unexpected(ListPoliciesError(session::ListPoliciesErrorKind::PolicyNotDefined));
    }
    // Without any connection the lists are empty, and the merge answers NoCoverage.
    auto merged = merge_policy_lists(policy.type, lists);
    if (!merged) {
        if (merged.error().kind() == PolicyCoverageErrorKind::NoCoverage) {
            platform::log(LogLevel::err, kPolicyOpsLogTarget, "Policy doesn't exists in cluster");
        } else {
            platform::log(LogLevel::err, kPolicyOpsLogTarget, "policy is partialy existing in cluster");
        }
        co_return std::unexpected(
            core::to_operation_error<ListPoliciesError>(core::ProviderError::internal(std::move(merged.error()))));
    }
    co_return PolicyState{policy.type, *merged};
}

asio::awaitable<SetPolicyResult> set_policy(SessionState& session, HsmPolicy policy,
                                            std::optional<core::QuorumApproval> approval) {
    if (co_await get_logged_in_user_type(session.internal()) == 0) co_return std::unexpected(not_logged_in<SetPolicyError>());
    // Every refusal that needs no HSM comes before an approval is made.
    if (session.is_read_only()) {
        co_return std::unexpected(
            core::to_operation_error<SetPolicyError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }
    if (policy.type == PolicyType::Undefined) co_return std::unexpected(SetPolicyError(session::SetPolicyErrorKind::PolicyNotDefined));
    platform::log(LogLevel::trace, kPolicyOpsLogTarget, "Getting a connection to the HSM");
    auto connections = co_await fetch_hsm_connections(session.internal());
    if (!connections) co_return std::unexpected(fetch_failed<SetPolicyError>(std::move(connections.error())));
    // With no connections the loops below would have nothing to do and the call would report
    // success without having written anything.
    if (connections->empty()) {
        co_return std::unexpected(core::to_operation_error<SetPolicyError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    // The same object goes through the quorum step and is used afterwards to withdraw or forget
    // the approval, so it has to outlive the writes.
    auto approvals = partition_approvals(session);
    auto quorum = co_await partition_quorum_step(session, std::move(approval), approvals, kPolicyOpsLogTarget);
    if (!quorum) co_return std::unexpected(quorum_step_error_into<SetPolicyError>(std::move(quorum.error())));
    std::vector<asio::awaitable<SetPolicyResult>> steps;
    for (const auto& c : *connections) steps.push_back(set_policy_on_connection(c, policy));
    auto results = co_await async::join_all(std::move(steps));
    // Results are examined only after the join. The first error ends the loop, so the withdrawal
    // runs at most once however many HSMs failed.
    for (auto& r : results) {
        if (!r) {
            co_await approvals.withdraw(kPolicyOpsLogTarget);
            co_return std::unexpected(std::move(r.error()));
        }
    }
    approvals.forget();
    co_return SetPolicyResult{};
}

// ---------------------------------------------------------------- mTLS enforcement

asio::awaitable<std::expected<PolicyState, ListPoliciesError>> get_mtls_enforcement(SessionState& session,
                                                                                    HsmPolicy policy) {
    // The feature check comes first: a cluster without mTLS configuration gets that error even
    // when the policy argument is also wrong.
    auto allowed = check_server_feature<ListPoliciesError>(session.internal(), cluster::Feature::MtlsConfiguration,
                                                           "get mTLS enforcement");
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    if (policy.type != PolicyType::EnforceMtls) {
        platform::log(LogLevel::err, kMtlsOpsLogTarget, "Get mtls enforcement called with unexpected policy argument.");
        co_return std::unexpected(ListPoliciesError(session::ListPoliciesErrorKind::PolicyNotDefined));
    }
    co_return co_await get_policy(session, policy);
}

asio::awaitable<SetPolicyResult> set_mtls_enforcement(SessionState& session, HsmPolicy policy,
                                                      std::optional<core::QuorumApproval> approval) {
    // set_policy tests this too, but only after its login check. Testing here spares a read-only
    // session the trust anchor listing and fixes the precedence: without a login, such a session
    // gets SessionReadOnly rather than UserNotLoggedIn.
    if (session.is_read_only()) {
        co_return std::unexpected(
            core::to_operation_error<SetPolicyError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }
    auto allowed = check_server_feature<SetPolicyError>(session.internal(), cluster::Feature::MtlsConfiguration,
                                                        "set mTLS enforcement");
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    if (policy.type != PolicyType::EnforceMtls) {
        platform::log(LogLevel::err, kMtlsOpsLogTarget, "Set mtls enforcement called with unexpected policy argument.");
        co_return std::unexpected(SetPolicyError(session::SetPolicyErrorKind::PolicyNotDefined));
    }
    // Needs no login, so it can run ahead of the login check in set_policy. It also precedes the
    // quorum step, so no approval is made for a change that inconsistent anchors would block.
    auto anchors = co_await list_mtls_trust_anchors(session);
    if (!anchors) co_return std::unexpected(operation_error_from_anchor_listing<SetPolicyError>(anchors.error()));
    for (const MtlsTrustAnchor& anchor : *anchors) {
        if (!anchor.partial_coverage) continue;
        platform::log(LogLevel::err, kMtlsOpsLogTarget, "Set mTLS enforcement Failed. Trust Anchor {} has partial coverage.",
                      anchor.slot_id);
        co_return std::unexpected(SetPolicyError(session::SetPolicyErrorKind::TrustAnchorsInconsistent));
    }
    co_return co_await set_policy(session, policy, std::move(approval));
}

// ---------------------------------------------------------------- audit log level

asio::awaitable<SetPolicyResult> set_audit_log_level(SessionState& session, AuditLogLevel level,
                                                     std::optional<core::QuorumApproval> approval) {
    if (session.is_read_only()) {
        co_return std::unexpected(
            core::to_operation_error<SetPolicyError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }
    auto allowed = check_server_feature<SetPolicyError>(
        session.internal(), cluster::Feature::CryptoAuditLoggingConfiguration, "Enable audit log level");
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    // ManagementAndCrypto writes true and ManagementOnly writes false.
    const HsmPolicy crypto{PolicyType::CryptoLogging, level == AuditLogLevel::ManagementAndCrypto};
    co_return co_await set_policy(session, crypto, std::move(approval));
}

// Makes two separate policy reads, management logging first. The cryptographic value only selects
// a level once management logging is known to be on everywhere.
asio::awaitable<std::expected<std::optional<AuditLogLevel>, ListPoliciesError>> get_audit_log_level(
    SessionState& session) {
    // The true in the argument has no effect, since get_policy looks only at the kind.
    auto management = co_await get_policy(session, HsmPolicy{PolicyType::MgmtLogging, true});
    if (!management) co_return std::unexpected(std::move(management.error()));
    // Comparing with an engaged optional catches two cases at once: false, and the empty value
    // left by disagreeing HSMs. The log line tells them apart as Some(false) and None.
    if (management->value != std::optional<bool>(true)) {
        platform::log(LogLevel::err, kAuditLogLogTarget, "Management logging is disabled, mgmt_value: {}",
                      management->value ? fmt::format("Some({})", *management->value) : std::string("None"));
        co_return std::unexpected(
            core::to_operation_error<ListPoliciesError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
    }
    auto crypto = co_await get_policy(session, HsmPolicy{PolicyType::CryptoLogging, true});
    if (!crypto) co_return std::unexpected(std::move(crypto.error()));
    // Tested before the dereference below, which needs a value to be present.
    if (!crypto->value) co_return std::optional<AuditLogLevel>{};
    co_return *crypto->value ? AuditLogLevel::ManagementAndCrypto : AuditLogLevel::ManagementOnly;
}

}  // namespace velmora::session
