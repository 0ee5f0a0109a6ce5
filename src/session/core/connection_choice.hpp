#pragma once
// How a session reaches its cluster provider and picks the HSM connection that carries a
// request. The provider is held only for the span of one call: a session never keeps it
// alive.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cluster/client_data.hpp"
#include "core/device_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "provider/cluster_provider.hpp"
#include "provider/session_errors.hpp"
#include "session/core/session_state.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/node_set.hpp"

namespace velmora::session {

using provider::GetHsmConnectionError;
using provider::HsmConnections;
using ConnectionRef = std::shared_ptr<connection::HsmConnection>;

// The provider; ProviderDisconnected when it is gone. TRACE "Retrieved provider connection".
[[nodiscard]] std::expected<std::shared_ptr<provider::Ark1Connection>, GetHsmConnectionError> get_provider_connection(
    const BreltonSessionInternal& session);

// The usable connections (may be empty once the provider's lookups are spent).
[[nodiscard]] boost::asio::awaitable<std::expected<HsmConnections, GetHsmConnectionError>> fetch_hsm_connections(
    const BreltonSessionInternal& session);

// The cluster's members that are not among `usable` (down or reconnecting), in the pool's
// order: an operation that must reach every HSM did not reach these. None without a provider.
[[nodiscard]] boost::asio::awaitable<HsmConnections> members_not_in(const BreltonSessionInternal& session,
                                                                   const HsmConnections& usable);

// The load balancer's pick among every usable connection; none: HsmDisconnected.
[[nodiscard]] boost::asio::awaitable<std::expected<ConnectionRef, GetHsmConnectionError>>
get_available_hsm_connections(const BreltonSessionInternal& session);

// The usable connections to the same HSM as the session key's own (never empty). A key
// without a connection: NoMatchingHsmFound; its connection gone: ProviderDisconnected;
// none usable: ERROR "No Hsm Connections found" and HsmDisconnected.
[[nodiscard]] boost::asio::awaitable<std::expected<HsmConnections, GetHsmConnectionError>>
find_hsm_connection_for_node(const BreltonSessionInternal& session, const EphemeralHsmKey& key);

// One of those: the last when there are several (WARN "UX000: Unexpectedly found more than
// one hsm_connection").
[[nodiscard]] boost::asio::awaitable<std::expected<ConnectionRef, GetHsmConnectionError>>
find_equivalent_hsm_connection(const BreltonSessionInternal& session, const EphemeralHsmKey& key);

// The usable connections whose node holds the persistent key (may be empty).
[[nodiscard]] boost::asio::awaitable<std::expected<HsmConnections, GetHsmConnectionError>>
get_connected_hsm_connections(const BreltonSessionInternal& session, const PersistentHsmKey& key);

// The connections whose recorded node is in `nodes`, in input order. A connection without
// a recorded node is left out.
[[nodiscard]] HsmConnections connections_on_nodes(HsmConnections connections, const NodeSet& nodes);

// One connection for the key: the session key's own HSM, or the load balancer's pick among
// the usable HSMs holding the persistent key (none: HsmDisconnected), its ties broken by
// `drawn` where that was drawn for the same candidates. A persistent key's choice reads what
// the pool and the connections publish; it waits only while no connection is usable (a
// reconnect), and then once, for the provider's lookup. `key`, `drawn` and the session
// outlive it (every request's choice passes here: the key is not copied for it).
[[nodiscard]] boost::asio::awaitable<std::expected<ConnectionRef, GetHsmConnectionError>> choose_connection_for_key(
    const BreltonSessionInternal& session, const HsmKey& key, const cluster::DrawnShuffle* drawn = nullptr);

// The tie-break shuffle of a later choice for the persistent key, drawn now from its
// candidates as the pool publishes them (absent without any, and for a session key). The
// tasks whose start this turn of the caller's loop on `executor` holds then start on the
// socket worker of the connection that wins a full tie: with even weights the choice takes
// it, and the task sends from where it started.
[[nodiscard]] std::optional<cluster::DrawnShuffle> draw_choice_for_key(const BreltonSessionInternal& session,
                                                                     const HsmKey& key,
                                                                     const boost::asio::any_io_executor& executor);

// One connection that serves both keys; none shared: NoMatchingHsmFound.
[[nodiscard]] boost::asio::awaitable<std::expected<ConnectionRef, GetHsmConnectionError>> choose_connection(
    const BreltonSessionInternal& session, HsmKey first, HsmKey second);

// Standard conversion of a failed choice: the provider or the HSM gone is
// Device(Disconnected), no matching HSM KeyUsage(KeyHandleInvalid). `log` writes the
// choice error's text at ERROR first.
template <class Op>
[[nodiscard]] Op get_hsm_connection_error_into_op_error(const GetHsmConnectionError& error, bool log);

namespace choice_detail {
void log_choice_error(const GetHsmConnectionError& error);
}

template <class Op>
Op get_hsm_connection_error_into_op_error(const GetHsmConnectionError& error, bool log) {
    if (log) choice_detail::log_choice_error(error);
    // Only a choice for a key finds no matching HSM; an error without a key part has none.
    if constexpr (requires { Op::Kind::KeyUsage; }) {
        if (error.kind() == provider::GetHsmConnectionErrorKind::NoMatchingHsmFound) {
            return core::to_operation_error<Op>(core::KeyUsageError(core::KeyUsageErrorKind::KeyHandleInvalid));
        }
    }
    return core::to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

// Whether the provider is still there and its HSMs offer `feature`: the decision of
// check_server_feature without the refusal built for a caller that only branches on it.
[[nodiscard]] bool server_feature_available(const BreltonSessionInternal& session, cluster::Feature feature);

// Whether the cluster allows `feature`: the provider gone is the caller's error made from
// ProviderDisconnected; a feature not allowed Provider(OperationNotImplemented(description)).
template <class Op>
[[nodiscard]] std::expected<void, Op> check_server_feature(const BreltonSessionInternal& session,
                                                           cluster::Feature feature, std::string description) {
    auto provider = get_provider_connection(session);
    if (!provider) return std::unexpected(get_hsm_connection_error_into_op_error<Op>(provider.error(), false));
    if ((*provider)->client_data()->check_server_feature(feature)) return {};
    return std::unexpected(
        core::to_operation_error<Op>(core::ProviderError::operation_not_implemented(std::move(description))));
}

}  // namespace velmora::session
