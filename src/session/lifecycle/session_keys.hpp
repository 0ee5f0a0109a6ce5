#pragma once
// The session keys of one session: what tracks them by handle (session_key_tracker.hpp) and
// what removes them when the session's keys end (logout, close, the session released, their
// HSM cleaned up). Every tracked handle leaves the provider's table of tracked session
// keys when its session lets go of it, whether the key object still lives and whether
// its HSM deletion worked or not: a failed deletion is logged, never retried.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "connection/hsm_connection.hpp"
#include "connection/hsm_info.hpp"
#include "session/core/session_key_tracker.hpp"
#include "session/lifecycle/lifecycle_errors.hpp"

namespace velmora::session {

// Session keys are tracked and handed on under the availability handler's target.
inline constexpr std::string_view kKeyReplicationLogTarget =
    "velmora_provider::ark1::session::key_management::key_availability_handler";
inline constexpr std::string_view kSessionDestructionLogTarget = "velmora_provider::ark1::session::session_destruction";

class HsmKey;
struct BreltonSessionInternal;
class SessionState;

// Adds the key to the session's tracker and the provider's tracked session keys. A key
// bound to no connection is not tracked (it can be deleted nowhere).
// A handle already in the provider's table keeps its entry, so every object of one key
// shares one operation tracker. The provider gone: WARN, the session still tracks the key.
boost::asio::awaitable<void> track_session_key(BreltonSessionInternal& session, std::shared_ptr<EphemeralHsmKey> key);

// track_session_key for a session key; a persistent key is not tracked (DEBUG line).
boost::asio::awaitable<void> track_ephemeral_key(BreltonSessionInternal& session, HsmKey key);

// Tells the key's own HSM that the operation that made it is over. Never fails: a lost
// connection or a failed notice is logged as WARN.
boost::asio::awaitable<void> mark_ephemeral_key_op_done(const BreltonSessionInternal& session, HsmKey key);

// Deletes every tracked key of the session on its HSM and drops all its handles from the
// provider's table; a session already gone does nothing and logs nothing.
boost::asio::awaitable<void> delete_session_keys(std::weak_ptr<SessionState> session);

// Takes the session off the provider's session list and deletes its keys as
// delete_session_keys does. Only the provider being gone at the start is an error.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::CloseSessionError>> close_session(
    SessionState& session);

// The connection is being cleaned up: its session keys are gone with it. Detaches the
// session's keys that live on that HSM and forgets them (tracker and provider table).
// Compares addresses only, so it may run while the connection's transitions are held off.
boost::asio::awaitable<void> cleanup_session_keys_for_connection(BreltonSessionInternal& session,
                                                                 connection::HsmConnection& connection);

// For a session released without a close: its handles leave the provider's table right
// away when the table's lock is free, else in a task of their own. No HSM is asked.
void release_session_keys(BreltonSessionInternal& session) noexcept;

}  // namespace velmora::session
