#pragma once
// Removing a key from the cluster. A session key lives on one HSM and is deleted there
// (over the cryptographic connection), then detached from its connection. A persistent
// key is replicated, so it is tombstoned on every usable HSM (over the management
// connection), every server that took the tombstone is told which nodes did, and the
// provider forgets the key's pending mitigations. A persistent key counts as deleted
// once one HSM took the tombstone; the others are named in one WARN line.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connection/hsm_connection.hpp"
#include "core/firmware_error.hpp"
#include "core/session_errors.hpp"
#include "session/core/session_state.hpp"
#include "session/lifecycle/lifecycle_errors.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::string_view kDeleteObjectLogTarget = "velmora_provider::ark1::session::delete_object";

// The two return codes behind KeyNotFound: the key is not ours to touch, or it is missing.
inline constexpr std::uint32_t kKeyAccessDeniedCode = 198;
inline constexpr std::uint32_t kKeyDoesNotExistCode = 208;

[[nodiscard]] session::DeleteObjectError delete_object_error_from_firmware_error(core::FirmwareError error);

// Deletes the session key on its own HSM, then detaches it when it is still bound to
// that HSM. ERROR "DeleteObjectError: {}" when its HSM cannot be reached.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::DeleteObjectError>> delete_ephemeral_key_on_hsm(
    const BreltonSessionInternal& session, EphemeralHsmKey& key);

// Deletes a session key by handle on one connection (its cryptographic session). The
// key object, if any, is left as it is.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::DeleteObjectError>> delete_handle_on_connection(
    connection::HsmConnection& connection, std::uint64_t handle);

// The connection back on success, so a caller can collect where the tombstone took.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<connection::HsmConnection>, session::DeleteObjectError>>
tombstone_on_connection(std::shared_ptr<connection::HsmConnection> connection, std::uint64_t handle);

// The node id the connection last reported; none: WARN "CC003: ...".
[[nodiscard]] boost::asio::awaitable<std::optional<std::uint32_t>> get_node_id(const connection::HsmConnection& connection);

// Tells the server's key cache that `node_ids` tombstoned the key. Sent without the
// end-to-end channel; the answer is not judged. A failure is one WARN line, never an error.
boost::asio::awaitable<void> tombstone_in_server_key_cache(std::shared_ptr<connection::HsmConnection> connection,
                                                           std::uint64_t handle, std::vector<std::uint32_t> node_ids);

// The session operation: a read-only session is refused before anything is sent. A
// persistent key is tombstoned on every connected HSM; a member that was not connected is
// named at WARN as one that may still hold it, and the deletion is Device(Disconnected).
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::DeleteObjectError>> delete_object(
    const BreltonSessionInternal& session, core::SessionKind mode, HsmKey key);

}  // namespace velmora::session
