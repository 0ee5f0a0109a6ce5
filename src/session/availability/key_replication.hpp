#pragma once
// Spreading a key that was just made on one HSM over the rest of the cluster. Members
// are told apart by node id (a member of unknown id is skipped with a WARN). A persistent
// key is inserted, from its masked object, on every member that does not hold it yet (a
// failed copy is a WARN naming the host); every member that then holds it has its server
// key cache told which nodes do; those nodes join the key's record. A session key stays
// on its HSM: the session tracks it and its HSM is told its creation is over. Nothing
// here fails: every problem is logged and the replication does what it can; whether the
// key reached enough HSMs is the caller's judgement.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/key_commands.hpp"
#include "connection/hsm_connection.hpp"
#include "session/core/session_state.hpp"
#include "session/lifecycle/session_keys.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

// One usable connection as the replication sees it.
struct ReplicationTarget {
    std::optional<std::uint32_t> node_id;
    std::shared_ptr<connection::HsmConnection> connection;
    bool holds_key = false;
};

// The session gone: WARN "UX000: Expected to find session. ..." and nothing else.
boost::asio::awaitable<void> synchronize_cluster(std::weak_ptr<SessionState> session, HsmKey key,
                                                 codec::KeyCacheOperation operation);

// Tells one HSM's server key cache that `node_ids` hold the key. A failed build or send,
// or the cache's refusal, is WARN "KS001: ...".
boost::asio::awaitable<void> send_key_to_connection(const ReplicationTarget& target, std::uint64_t handle,
                                                    const std::vector<std::uint32_t>& node_ids,
                                                    codec::KeyCacheOperation operation);

}  // namespace velmora::session
