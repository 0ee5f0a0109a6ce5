#pragma once
// The pool's side of the cluster information that HSMs push: every pool member's
// out-of-band task owns one handler, which hands each message to the pool
// (ConnectionPool::apply_cluster_info). The pool brings itself in line with a message
// newer than the last one applied: it records the version, writes the membership to the
// cluster info file when one is configured, drops the members the message does not list
// as enabled, and adds and connects (in tasks of their own) the HSMs that are new. The
// file's text and the membership change are worked out here.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connection/cluster_info.hpp"
#include "connection/connection_lifecycle.hpp"
#include "connection/out_of_band.hpp"
#include "core/error_catalog.hpp"

namespace velmora::cluster {

inline constexpr std::string_view kClusterInfoMessageLogTarget =
    "velmora_provider::ark1::connection::connection_pool::cluster_info_message";

class ConnectionPool;

// ZoneIdMissing, NodeIdMissing, Serialization (serializer's text), Write (path, system text).
VELMORA_CATALOG_ERROR(ClusterInfoFileError, ZoneIdMissing, NodeIdMissing, Serialization, Write);

// The cluster info file's text for the message: servers grouped by zone identifier (zones
// in order of first appearance, servers in message order, the receiving HSM included),
// keys sorted, two-blank indentation, no final line end. Fails when an HSM's zone or
// node identifier is not known yet.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, ClusterInfoFileError>> render_cluster_info(
    const connection::ClusterInfoMessage& message);

// Replaces the file's whole content with `text`: written to a new file beside it, then
// renamed over it, so a reader sees the old or the new content and a link at the path is
// replaced rather than followed. The file keeps the permission bits and, where the process
// may give them, the owner and group of the file it replaces; a new one is owner-only (0600).
[[nodiscard]] std::expected<void, ClusterInfoFileError> save_cluster_info(const std::string& path,
                                                                          std::string_view text);

// What one cluster information message changes in a membership. `to_add` and
// `to_remove`: the HSMs it lists as enabled and as disabled (the first entry of each host
// and port, in message order). `leaving`: the members it does not list as enabled or
// lists as disabled, in `members` order. `joining`: the HSMs of `to_add` that are not
// members once those have left (listed both ways: a new connection).
struct MembershipChange {
    std::vector<connection::HsmInfo> to_add;
    std::vector<connection::HsmInfo> to_remove;
    std::vector<connection::HsmInfo> leaving;
    std::vector<connection::HsmInfo> joining;
};
[[nodiscard]] MembershipChange plan_membership(const std::vector<connection::HsmInfo>& members,
                                               const std::vector<connection::HsmInfo>& hsms);

class ClusterMessageHandler final : public connection::ClusterMessageHandler {
public:
    ClusterMessageHandler(std::optional<std::string> cluster_info_filepath, std::weak_ptr<ConnectionPool> pool,
                          connection::StateUpdaterRef state_updater);

    // ClusterMessageHandler { cluster_info_filepath: Some("/path") }
    [[nodiscard]] std::string debug() const override;

    // process_cluster_info_message; false only when the pool no longer exists.
    [[nodiscard]] boost::asio::awaitable<bool> apply_cluster_info(connection::ClusterInfoMessage message) override;
    // The pool's mitigation tracker reference, or nullopt when the pool is gone.
    [[nodiscard]] boost::asio::awaitable<std::optional<std::weak_ptr<connection::PersistentKeyMitigationTracker>>>
    mitigation_trackers() override;

    // Applies a message newer than the recorded version; ignores any other. Silent when
    // the pool is gone.
    boost::asio::awaitable<void> process_cluster_info_message(connection::ClusterInfoMessage message);
    [[nodiscard]] boost::asio::awaitable<std::shared_ptr<ConnectionPool>> get_connection_pool() const;

private:
    std::optional<std::string> cluster_info_filepath_;
    std::weak_ptr<ConnectionPool> pool_;
    connection::StateUpdaterRef state_updater_;
};

// What the pool gives each member: a maker of that member's handler.
class PoolOutOfBandSetup final : public connection::OutOfBandSetup {
public:
    PoolOutOfBandSetup(std::optional<std::string> cluster_info_filepath, std::weak_ptr<ConnectionPool> pool,
                       connection::StateUpdaterRef state_updater)
        : cluster_info_filepath_(std::move(cluster_info_filepath)),
          pool_(std::move(pool)),
          state_updater_(std::move(state_updater)) {}

    [[nodiscard]] std::unique_ptr<connection::ClusterMessageHandler> make_handler() const override {
        return std::make_unique<ClusterMessageHandler>(cluster_info_filepath_, pool_, state_updater_);
    }

private:
    std::optional<std::string> cluster_info_filepath_;
    std::weak_ptr<ConnectionPool> pool_;
    connection::StateUpdaterRef state_updater_;
};

}  // namespace velmora::cluster
