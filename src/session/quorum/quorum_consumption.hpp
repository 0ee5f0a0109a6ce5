#pragma once
// Deleting quorum tokens on every HSM of the cluster: asked for through the session's
// quorum operations, the session then forgets its approvals of the user management,
// officer, partition data, key use and key management services once every HSM has
// confirmed; a guarded operation that deletes its own token forgets only its own approval
// (it passes the services to forget, or none and forgets them itself).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connection/hsm_connection.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/core/quorum_services.hpp"
#include "session/core/session_state.hpp"
#include "session/quorum/quorum_token_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kDeleteQuorumTokenLogTarget =
    "velmora_provider::ark1::session::quorum::delete_quorum_token";

// Token data authorises the operations it was approved for: secret memory only.
using TokenData = std::optional<secret_alloc::SecretVec>;
// The deletion on one connection: the token data (each picks its node's token from it),
// the admin flag, and a flag always false here.
using DeleteTokensOnConnection = std::function<boost::asio::awaitable<std::expected<void, session::DeleteTokenError>>(
    std::shared_ptr<connection::HsmConnection>, const TokenData&, std::optional<bool>, bool)>;

// The services the session's own deletion forgets on success, in this order.
inline constexpr std::uint32_t kConsumedQuorumServices[] = {kUserMgmtQuorumService, kMiscCoQuorumService,
                                                            kSetPartitionDataQuorumService, kUseKeyQuorumService,
                                                            kManageKeyQuorumService};

// Nobody logged in (or the provider gone): NotLoggedIn. The admin flag true: only a crypto
// officer passes, anyone else is AdminNotLoggedIn. A read-only session:
// Session(SessionReadOnly). The connections not fetched: Provider(InternalError); none
// usable: Device(Disconnected), the approvals staying. Then
// every connection's deletion runs at once; the first failure in connection order is the
// result and the approvals stay. On success the session forgets the approvals of
// `forgotten`, in that order (a guarded operation passes none: it forgets its own).
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::DeleteTokenError>> delete_quorum_token(
    TokenData token_data, SessionState& session, std::optional<bool> admin,
    DeleteTokensOnConnection delete_on_connection,
    std::span<const std::uint32_t> forgotten = kConsumedQuorumServices);

}  // namespace velmora::session
