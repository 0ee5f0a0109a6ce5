#pragma once
// The session's quorum operations over the whole cluster: generating the tokens of one
// service on every HSM, the quorum value of a service (read where every HSM must agree,
// set on every HSM), and the two token time limits.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/quorum_commands.hpp"
#include "core/quorum_approval.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/core/session_state.hpp"
#include "session/quorum/quorum_token_errors.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

// The services a session asks tokens and values for.
enum class QuorumService : std::uint8_t { UserManagement, MiscCryptoOfficer, SetPartitionData, UseKey, ManageKey };

// 3, 4, 7, 5 and 6.
[[nodiscard]] std::uint32_t wire_service(QuorumService service) noexcept;

struct ClusterQuorumValues {
    std::uint8_t user_mgmt = 0;
    std::uint8_t misc_co = 0;
    std::optional<std::uint8_t> set_partition_data;  // absent without the mTLS configuration feature
    friend bool operator==(const ClusterQuorumValues&, const ClusterQuorumValues&) = default;
};

// The logged-in user's tokens of the service, one per connection in connection order. The
// key services (use key, manage key) need the key and only a crypto user may ask; the
// others take no key and only an officer may ask. The token data, in secret memory, is what
// the approvers sign and the approval carries.
[[nodiscard]] boost::asio::awaitable<std::expected<secret_alloc::SecretVec, session::GenerateTokenError>>
generate_quorum_token(SessionState& session, QuorumService service, std::optional<HsmKey> key);

// The value every HSM holds for the service; the key services are refused
// (KeyQuorumNotSuported) without asking any HSM.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint8_t, session::ListQuorumValuesError>> list_quorum_values(
    SessionState& session, std::uint32_t service);

[[nodiscard]] boost::asio::awaitable<std::expected<ClusterQuorumValues, session::ListQuorumValuesError>>
list_cluster_quorum_values(SessionState& session);

// An officer only; the local checks (read-only session, key services, the partition data
// service's feature) come before the approval is presented. A failure after approving
// deletes the approval's tokens; a success forgets the session's approvals of the service
// set and of the approval's own service.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::SetQuorumValueError>> set_quorum_value(
    SessionState& session, QuorumService service, std::uint8_t value,
    std::optional<core::QuorumApproval> approval);

// Whole seconds of `timeout` (the rest is dropped) as the first or the second time limit
// on every HSM.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::SetTokenTimeoutError>> set_timeout_quorum_token(
    SessionState& session, std::chrono::nanoseconds timeout, bool for_first_timeout);

// The pair every HSM holds; Inconsistent when two differ.
[[nodiscard]] boost::asio::awaitable<std::expected<codec::TokenTimeouts, session::ListTokenTimeoutsError>>
list_timeouts_quorum_token(SessionState& session);

}  // namespace velmora::session
