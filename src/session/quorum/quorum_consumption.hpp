#pragma once
// Using up the quorum token of a guarded operation: the session's tokens are deleted on
// every HSM of the cluster and, once every HSM has confirmed, the session forgets its
// approvals of the user management, officer, partition data, key use and key management
// services.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connection/hsm_connection.hpp"
#include "session/core/brelton_session.hpp"
#include "session/core/quorum_services.hpp"
#include "session/core/quorum_token_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kDeleteQuorumTokenLogTarget =
    "velmora_provider::ark1::session::quorum::delete_quorum_token";

using TokenData = std::optional<std::vector<std::uint8_t>>;
// The deletion on one connection: the token data (each picks its node's token from it),
// the admin flag, and a flag always false here.
using DeleteTokensOnConnection = std::function<boost::asio::awaitable<std::expected<void, session::DeleteTokenError>>(
    std::shared_ptr<connection::HsmConnection>, const TokenData&, std::optional<bool>, bool)>;

// The services forgotten on success, in this order.
inline constexpr std::uint32_t kConsumedQuorumServices[] = {kUserMgmtQuorumService, kMiscCoQuorumService,
                                                            kSetPartitionDataQuorumService, kUseKeyQuorumService,
                                                            kManageKeyQuorumService};

// Nobody logged in (or the provider gone): NotLoggedIn. The admin flag true: only a crypto
// officer passes, anyone else is AdminNotLoggedIn. A read-only session:
// Session(SessionReadOnly). The connections not fetched: Provider(InternalError); none
// usable: Device(Disconnected), the approvals staying. Then
// every connection's deletion runs at once; the first failure in connection order is the
// result and the approvals stay.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::DeleteTokenError>> delete_quorum_token(
    TokenData token_data, BreltonSession& session, std::optional<bool> admin,
    DeleteTokensOnConnection delete_on_connection);

}  // namespace velmora::session
