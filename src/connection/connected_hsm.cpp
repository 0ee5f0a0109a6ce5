/*
 * Holds the finished record of a bring-up and gives the rest of the program its views of it: which
 * connection serves which traffic, the form that end-to-end sends take, and a health check. With a
 * single connection both roles resolve to the same object, so callers need not tell the two cases
 * apart. The sending coroutine works on a bare connection instead and needs no record.
 */
#include "connection/connected_hsm.hpp"

#include "codec/e2e_commands.hpp"
#include "connection/authorize_session.hpp"
#include "platform/log.hpp"

namespace velmora::connection {

namespace {

// Does no bounds check: off + 3 must lie inside the details. Each byte is widened before its
// shift, as a byte promoted to int could be shifted into the sign bit.
std::uint32_t le32_at(const codec::ServerDetails& d, std::size_t off) noexcept {
    return std::uint32_t{d[off]} | (std::uint32_t{d[off + 1]} << 8) | (std::uint32_t{d[off + 2]} << 16) |
           (std::uint32_t{d[off + 3]} << 24);
}

e2e::ConnectedServers servers_of(const ServerConnectionSet& set, std::shared_ptr<e2e::HsmConnectionMetrics> metrics) {
    e2e::ConnectedServers servers;
    if (set.is_single()) {
        servers.servers = set.management().e2e;
    } else {
        servers.servers = e2e::ConnectedServers::Separate{set.management().e2e, set.cryptographic().e2e};
    }
    servers.metrics = std::move(metrics);
    return servers;
}

bool dispatcher_healthy(const HsmServerConnection& c) noexcept {
    return c.dispatcher->reader_healthy() && c.dispatcher->writer_healthy();
}

}  // namespace

const HsmServerConnection& ServerConnectionSet::management() const noexcept {
    if (const auto* single = std::get_if<Single>(&set_)) return single->connection;
    // The variant has two alternatives, so a set that is not Single is read as Separate without
    // testing the pointer.
    return std::get_if<Separate>(&set_)->management;
}

const HsmServerConnection& ServerConnectionSet::cryptographic() const noexcept {
    if (const auto* single = std::get_if<Single>(&set_)) return single->connection;
    return std::get_if<Separate>(&set_)->cryptographic;
}

ConnectedHsm::ConnectedHsm(HsmInfo hsm_info, std::shared_ptr<e2e::HsmConnectionMetrics> metrics,
                           codec::ServerInformation server_info, codec::AppInitializeResult app_initialize,
                           ServerConnectionSet connections, std::uint64_t partition_value, std::uint32_t fips_state)
    : hsm_info_(std::move(hsm_info)),
      metrics_(std::move(metrics)),
      server_info_(server_info.details),
      password_key_(std::move(server_info.password_key)),
      app_initialize_(app_initialize),
      connections_(std::move(connections)),
      partition_value_(partition_value),
      fips_state_(fips_state),
      servers_(servers_of(connections_, metrics_)) {}

std::uint32_t ConnectedHsm::server_info_node_id() const noexcept { return le32_at(server_info_, 16); }
std::uint32_t ConnectedHsm::server_info_second_id() const noexcept { return le32_at(server_info_, 20); }

std::shared_ptr<const e2e::ConnectedServers> ConnectedHsm::e2e_servers(
    const std::shared_ptr<const ConnectedHsm>& connected) {
    // Shares ownership with the record while pointing at its member, so no copy is made and the
    // connections stay open as long as the result is held.
    return std::shared_ptr<const e2e::ConnectedServers>(connected, &connected->servers_);
}

bool server_connection_is_healthy(const ConnectedHsm& connected) noexcept {
    const ServerConnectionSet& set = connected.connections();
    if (set.is_single()) return dispatcher_healthy(set.management());
    return dispatcher_healthy(set.management()) && dispatcher_healthy(set.cryptographic());
}

// Connection and metrics are taken by reference and used after suspension, so the caller must keep
// both alive until the coroutine ends. The request is taken by value and lives in the coroutine's
// frame.
boost::asio::awaitable<std::expected<marshaling::HsmResponse, core::HsmConnectionError>> send_on_server_connection(
    const HsmServerConnection& connection, e2e::HsmConnectionMetrics& metrics, std::chrono::nanoseconds limit,
    marshaling::HsmRequest request) {
    auto formatted = codec::prepare_e2e_request(request);
    // Returns before the pending guard exists, so a request that cannot be formatted is not
    // counted as in flight.
    if (!formatted) {
        co_return std::unexpected(core::HsmConnectionError::boxing(core::HsmConnectionErrorKind::E2eRequestProcessingError,
                                                                   std::move(formatted.error())));
    }
    platform::log(platform::LogLevel::trace, kHsmConnectionLogTarget, "Successfully formatted e2e request.");
    // Lowered again on every way out, an abandoned send included.
    const e2e::PendingRequestGuard pending(metrics);
    // Awaited here rather than handed back, which keeps the guard and the formatted request alive
    // until the round trip is over.
    co_return co_await e2e::send_e2e_request(limit, formatted->request, formatted->lengths, *connection.e2e, metrics);
}

}  // namespace velmora::connection
