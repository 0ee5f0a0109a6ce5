#pragma once
// Writing one attribute of a key on the HSMs. A session key is written on its own HSM; a
// persistent key on every usable HSM that holds it, all at once. A write on several HSMs
// is not atomic: those that took it keep the new value, the first failure is the result
// and a WARN says how far the write got. Token set to true makes a session key
// persistent instead. The HSM decides which attributes may change; its refusals come
// back as attribute errors naming the attribute, never its value.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connection/hsm_connection.hpp"
#include "core/attribute.hpp"
#include "core/attribute_value_errors.hpp"
#include "core/firmware_error.hpp"
#include "core/quorum_approval.hpp"
#include "session/core/session_state.hpp"
#include "session/keys/key_errors.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/quorum/quorum_token_errors.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::string_view kSetAttributeLogTarget = "velmora_provider::ark1::session::attribute::set_attribute";

// The HSM's "config change is not allowed" refusal: a value it will not take.
inline constexpr std::uint32_t kConfigChangeNotAllowedCode = 289;

// Neither logs.
[[nodiscard]] session::SetAttributeError set_attribute_error_from_request_error(core::AttributeEncodingError error,
                                                                                 const core::Attribute& attribute);
[[nodiscard]] session::SetAttributeError set_attribute_error_from_firmware_error(core::FirmwareError error,
                                                                                  const core::Attribute& attribute);

// The write on one HSM, on its management session. A refusal by the HSM is logged at
// ERROR with the connection and counted against it where the error says so.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::SetAttributeError>> set_attribute_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, std::uint64_t handle, const core::Attribute& attribute);

// Only an administrator or a crypto user on a read-write session may write; both are
// checked before anything is sent, Token set to true included.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::SetAttributeError>> set_attribute(
    SessionState& session, HsmKey& key, core::Attribute attribute);

// The write by an 8-byte big-endian key handle under a quorum approval, on every usable
// HSM. The HSM is the authority on who may write: there is no role check here, and no
// availability check either. The read-write check and the connection lookup (none usable:
// Device(Disconnected)) come before the approval, so such a refusal approves nothing. A
// session object lives on one HSM, so the other HSMs' "handle not valid" answers are
// expected and skipped. A failed write withdraws the approval (the session forgets it and
// its token is deleted). After a successful write the session forgets its key management
// approval and the token is deleted; a failed deletion is a WARN and the write still
// counts.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::SetAttributeError>> set_attribute_by_reference(
    SessionState& session, std::vector<std::uint8_t> reference, core::Attribute attribute,
    core::QuorumApproval approval);

}  // namespace velmora::session
