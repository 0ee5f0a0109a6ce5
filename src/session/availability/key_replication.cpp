#include "session/availability/key_replication.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "async/join.hpp"
#include "connection/masked_object.hpp"
#include "connection/request_loop.hpp"
#include "platform/log.hpp"
#include "session/core/connection_choice.hpp"
#include "session/lifecycle/server_key_cache.hpp"
#include "session/lifecycle/session_keys.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

asio::awaitable<ReplicationTarget> replication_check_key_on_connection(std::shared_ptr<connection::HsmConnection> connection,
                                                           const PersistentHsmKey& key) {
    // Not one braced initializer around the co_await: GCC 12 releases the moved
    // connection twice there.
    ReplicationTarget target;
    target.node_id = connection->read_node_id();
    target.holds_key = target.node_id && key.available_nodes.contains(*target.node_id);
    target.connection = std::move(connection);
    co_return target;
}

void warn_not_inserted(std::uint64_t handle, const connection::HsmConnection& connection, const std::string& why) {
    platform::log(LogLevel::warn, kKeyReplicationLogTarget, "Masked key {} could not be inserted into {}. Error: {}",
                  handle, connection.display(), why);
}

// The target back, now holding the key, or nothing when the copy did not take; a
// failed copy names its host so that a node missing the key can be traced.
asio::awaitable<std::optional<ReplicationTarget>> insert_masked_key_into_connection(ReplicationTarget target,
                                                                                    std::uint64_t handle,
                                                                                    std::span<const std::uint8_t> masked) {
    auto session_handle = target.connection->get_session_handle();
    if (!session_handle) {
        warn_not_inserted(handle, *target.connection, session_handle.error().display());
        co_return std::nullopt;
    }
    platform::log(LogLevel::trace, kKeyReplicationLogTarget, "Inserting Masked key {} into {}", handle,
                  target.connection->display());
    auto inserted = co_await connection::insert_masked_object(*target.connection, handle, masked, *session_handle);
    if (!inserted) {
        warn_not_inserted(handle, *target.connection, inserted.error()->display());
        co_return std::nullopt;
    }
    platform::log(LogLevel::trace, kKeyReplicationLogTarget, "Masked key {} inserted into {}", handle,
                  target.connection->display());
    target.holds_key = true;
    co_return target;
}

void warn_not_replicated(std::uint64_t handle, const connection::HsmConnection& connection, const std::string& why) {
    platform::log(LogLevel::warn, kKeyReplicationLogTarget, "KS001: Cannot replicate new key {} to connection {} due to error {}",
                  handle, connection.display(), why);
}

// Members are told apart by node id: a second connection to one node would get a second
// copy and a second addition, and a member of unknown id could be a holder, so it is
// left alone.
std::vector<ReplicationTarget> distinct_members(std::vector<ReplicationTarget> checked, std::uint64_t handle) {
    std::vector<ReplicationTarget> members;
    members.reserve(checked.size());
    for (auto& target : checked) {
        if (!target.node_id) {
            platform::log(LogLevel::warn, kKeyReplicationLogTarget, "Cannot replicate key {} to {}: its node id is unknown",
                          handle, target.connection->display());
            continue;
        }
        const bool seen = std::any_of(members.begin(), members.end(),
                                      [&target](const ReplicationTarget& m) { return m.node_id == target.node_id; });
        if (!seen) members.push_back(std::move(target));
    }
    return members;
}

asio::awaitable<void> replicate_persistent_key(const BreltonSessionInternal& session, PersistentHsmKey& key,
                                               codec::KeyCacheOperation operation) {
    const std::uint64_t handle = key.handle();
    provider::HsmConnections connections;
    if (auto fetched = co_await fetch_hsm_connections(session)) {
        connections = std::move(*fetched);
    } else {
        platform::log(LogLevel::warn, kKeyReplicationLogTarget,
                      "KS002: Cannot replicate new key {} because there was a problem retrieving the HSM connections: {}",
                      handle, fetched.error().display());
    }

    std::vector<asio::awaitable<ReplicationTarget>> checks;
    checks.reserve(connections.size());
    for (auto& c : connections) checks.push_back(replication_check_key_on_connection(std::move(c), key));
    std::vector<ReplicationTarget> holders;
    std::vector<ReplicationTarget> others;
    for (auto& target : distinct_members(co_await async::join_all(std::move(checks)), handle)) {
        (target.holds_key ? holders : others).push_back(std::move(target));
    }

    // Without a masked object no HSM can be given the key; those that hold it are still told.
    if (key.masked_object) {
        platform::log(LogLevel::trace, kKeyReplicationLogTarget, "Replicating to {} connections", others.size());
        std::vector<asio::awaitable<std::optional<ReplicationTarget>>> inserts;
        inserts.reserve(others.size());
        for (auto& target : others) {
            inserts.push_back(insert_masked_key_into_connection(std::move(target), handle, key.masked_object->as_slice()));
        }
        for (auto& inserted : co_await async::join_all(std::move(inserts))) {
            if (inserted) holders.push_back(std::move(*inserted));
        }
    }
    platform::log(LogLevel::trace, kKeyReplicationLogTarget, "Available in {} connections", holders.size());

    std::vector<std::uint32_t> node_ids;
    node_ids.reserve(holders.size());
    for (const auto& target : holders) node_ids.push_back(*target.node_id);
    std::vector<asio::awaitable<void>> caches;
    caches.reserve(holders.size());
    for (const auto& target : holders) caches.push_back(send_key_to_connection(target, handle, node_ids, operation));
    co_await async::join_all(std::move(caches));

    // Last, so a concurrent reader never sees a node before its cache was told. A cache
    // that refused still has the key on its node.
    for (std::uint32_t node : node_ids) key.available_nodes.insert(node);
}

}  // namespace

asio::awaitable<void> send_key_to_connection(const ReplicationTarget& target, std::uint64_t handle,
                                             const std::vector<std::uint32_t>& node_ids,
                                             codec::KeyCacheOperation operation) {
    auto& connection = *target.connection;
    platform::log(LogLevel::trace, kKeyReplicationLogTarget, "Sending key {} to {}", handle, connection.display());
    if (auto sent = co_await send_server_key_cache_addition(connection, handle, node_ids, operation); !sent) {
        warn_not_replicated(handle, connection, sent.error()->display());
        co_return;
    }
    platform::log(LogLevel::trace, kKeyReplicationLogTarget, "Successfully inserted key {} in {} key cache.", handle,
                  connection.display());
}

asio::awaitable<void> synchronize_cluster(std::weak_ptr<SessionState> session, HsmKey key,
                                          codec::KeyCacheOperation operation) {
    auto held = session.lock();
    if (!held) {
        platform::log(LogLevel::warn, kKeyReplicationLogTarget,
                      "UX000: Expected to find session. No session found. Key has not been synced.");
        co_return;
    }
    if (key.ephemeral()) {
        // The notice goes out even when the key could not be tracked.
        co_await track_ephemeral_key(held->internal(), key);
        co_await mark_ephemeral_key_op_done(held->internal(), key);
        co_return;
    }
    co_await replicate_persistent_key(held->internal(), **key.persistent(), operation);
}

}  // namespace velmora::session
