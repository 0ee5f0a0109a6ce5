#pragma once
// The HSMs' boolean policies across the cluster: read one policy from every HSM and merge
// the answers, set one on every HSM after the quorum step of the partition-data service;
// and the two settings built on them, mTLS enforcement and the audit log level. Each
// completes within the call: the caller keeps the session until it ends.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/policy_commands.hpp"
#include "connection/hsm_connection.hpp"
#include "core/firmware_error.hpp"
#include "core/policy_type.hpp"
#include "core/quorum_approval.hpp"
#include "session/records/certificate_policy_errors.hpp"
#include "session/records/session_utils.hpp"

namespace velmora::session {

class SessionState;

inline constexpr std::string_view kPolicyOpsLogTarget = "velmora_provider::ark1::session::policy";
inline constexpr std::string_view kMtlsOpsLogTarget = "velmora_provider::ark1::session::mtls";
inline constexpr std::string_view kAuditLogLogTarget = "velmora_provider::ark1::session::audit_log";

using codec::HsmPolicy;

// A policy across the cluster: the value when every HSM holds the same one, none when they
// disagree.
struct PolicyState {
    core::PolicyType kind = core::PolicyType::Undefined;
    std::optional<bool> value;
    friend bool operator==(const PolicyState&, const PolicyState&) = default;
};

enum class AuditLogLevel : std::uint8_t { ManagementAndCrypto = 0, ManagementOnly = 1 };

// The value of `kind` over the HSMs' lists (one list per HSM). Coverage counts HSMs: an
// HSM listing the kind twice is one HSM. No HSM: NoCoverage; some: PartiallyCoverage.
[[nodiscard]] std::expected<std::optional<bool>, PolicyCoverageError> merge_policy_lists(
    core::PolicyType kind, std::span<const std::vector<HsmPolicy>> lists);

// One HSM's policies over its management session.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<HsmPolicy>, ListPoliciesError>>
list_policies_on_connection(std::shared_ptr<connection::HsmConnection> connection);
[[nodiscard]] boost::asio::awaitable<std::expected<void, SetPolicyError>> set_policy_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, HsmPolicy policy);

// Any logged-in user may read; only the kind of `policy` is looked at.
[[nodiscard]] boost::asio::awaitable<std::expected<PolicyState, ListPoliciesError>> get_policy(SessionState& session,
                                                                                               HsmPolicy policy);
// Sets the policy on every HSM; the first failing HSM's error in connection order, with
// nothing undone on the others. The login, the read-only session, an undefined policy and
// a cluster without a usable HSM (Device(Disconnected)) are refused before the quorum
// step; an approval made for a change that then fails is withdrawn, one that served a
// success is forgotten by the session.
[[nodiscard]] boost::asio::awaitable<std::expected<void, SetPolicyError>> set_policy(
    SessionState& session, HsmPolicy policy, std::optional<core::QuorumApproval> approval);

[[nodiscard]] boost::asio::awaitable<std::expected<PolicyState, ListPoliciesError>> get_mtls_enforcement(
    SessionState& session, HsmPolicy policy);
// Refused while any trust anchor is not installed alike on every HSM.
[[nodiscard]] boost::asio::awaitable<std::expected<void, SetPolicyError>> set_mtls_enforcement(
    SessionState& session, HsmPolicy policy, std::optional<core::QuorumApproval> approval);

// Writes the cryptographic logging policy only.
[[nodiscard]] boost::asio::awaitable<std::expected<void, SetPolicyError>> set_audit_log_level(
    SessionState& session, AuditLogLevel level, std::optional<core::QuorumApproval> approval);
// None while the HSMs disagree on cryptographic logging; management logging off (or in
// disagreement) is Provider(FunctionFailed).
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<AuditLogLevel>, ListPoliciesError>>
get_audit_log_level(SessionState& session);

// The HSM's refusals of the policy commands. A throttled answer is Device(Throttled); what
// has no reading of its own is boxed.
[[nodiscard]] ListPoliciesError list_policies_error_from_firmware(core::FirmwareError error);
[[nodiscard]] SetPolicyError set_policy_error_from_firmware(core::FirmwareError error);

}  // namespace velmora::session
