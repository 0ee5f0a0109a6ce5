#pragma once
// What the key creation flows share once an HSM has made a new object: whether the new
// key reached enough HSMs, which key cache request announces it, and removing it again
// when a later step fails, so that no unreachable key stays behind. A removal that fails
// too is one ERROR line (UX000) and never replaces the caller's error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/key_commands.hpp"
#include "connection/hsm_connection.hpp"
#include "core/attribute.hpp"
#include "core/session_errors.hpp"
#include "session/core/session_state.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::string_view kKeyAvailabilityHandlerLogTarget =
    "velmora_provider::ark1::session::key_management::key_availability_handler";

// A persistent key is only worth keeping when a second HSM holds it; not a setting.
inline constexpr std::size_t kMinHsmsForNewKey = 2;

// A session key always is; a persistent one when its record names two nodes or more,
// else DEBUG "Key(<handle>) must be available on at least 2 HSMs, but is actually on <n>
// HSMs". Reads the record only, asks no HSM.
[[nodiscard]] bool is_key_available_on_enough_hsms(const HsmKey& key);
// The same count for a persistent key, without a line: its handle, or nothing.
[[nodiscard]] std::optional<std::uint64_t> handle_if_on_enough_hsms(const PersistentHsmKey& key);

// The key cache request that announces a key made in `mode`; none for a query.
[[nodiscard]] std::optional<codec::KeyCacheOperation> key_cache_operation_for(core::OperationMode mode) noexcept;

// Deletes a new key object as the session's deletion does (a persistent key on every
// HSM); a failure is ERROR "UX000: Unable to delete key(<key_text>) because of <reason>.
// Please clean up the key manually." under `log_target`.
boost::asio::awaitable<void> delete_new_key(const BreltonSessionInternal& session, core::SessionKind mode,
                                            HsmKey key, std::string key_text, std::string_view log_target);

// Removes an object that only its creating HSM holds, before any key object exists: a
// session object is deleted, a token object tombstoned, on `connection`. A failure is
// the same UX000 line, naming the handle as "262158(0x0004000E)".
boost::asio::awaitable<void> discard_new_object(std::shared_ptr<connection::HsmConnection> connection,
                                                std::uint64_t handle, std::string_view log_target);

}  // namespace velmora::session
