#pragma once
// Making a session key persistent: its HSM sets the key's Token attribute, which turns
// the session object into a token object under the same handle without the session
// bit; the new key object takes the key's masked object along, the key is replicated
// over the cluster, and the caller's key object becomes the persistent one. Nothing is
// undone after the HSM accepted: from then on the key is persistent whatever follows.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/firmware_error.hpp"
#include "session/core/session_state.hpp"
#include "session/keys/key_errors.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::string_view kPersistKeyLogTarget =
    "velmora_provider::ark1::session::key_management::key_utility::persist_key";

// "131077(0x00020005)": decimal, then eight upper-case hex digits after a lower-case "0x".
[[nodiscard]] std::string handle_text(std::uint64_t handle);

// The HSM's refusal of the Token write as the persisting error; logs nothing.
[[nodiscard]] session::PersistKeyError persist_key_error_from_firmware_error(core::FirmwareError error);

// A read-only session, or a key that is persistent already, is refused before anything
// is sent. On success `key` is the new persistent key; it is also success when the key
// reached fewer than two HSMs (WARN "KS000: ..."), since the key is persistent by then
// and a second attempt could only be told so.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::PersistKeyError>> persist_key(
    SessionState& session, HsmKey& key);

}  // namespace velmora::session
