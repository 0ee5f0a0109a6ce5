#pragma once
// The flow every unwrap into a new key shares, whatever its mechanism: the session, the
// caller's quorum approval, the common key creation flow with one unwrap command sent to
// an HSM holding the unwrapping key, then the approval let go. A mechanism brings only
// its command, its reading of the HSM's refusal and its names in the log.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/attribute_encoding.hpp"
#include "core/attribute.hpp"
#include "core/firmware_error.hpp"
#include "core/quorum_approval.hpp"
#include "marshaling/secret_packet.hpp"
#include "session/core/request_driver.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_builders.hpp"

namespace velmora::session {

// What one attempt's command is made of besides the mechanism's own fields.
struct UnwrapCommandInput {
    std::uint32_t session_handle = 0;
    std::uint64_t unwrapping_key = 0;
    std::vector<core::Attribute> attributes;
    codec::SubTemplateMap sub_templates;
    codec::ShareUsers share_users;
};

struct UnwrapMechanismPlan {
    std::string_view target;  // the log target of the mechanism's unwrap
    std::string_view name;    // "RSA PKCS", "AES CBC", ... in "Generating {} Unwrap request"
    bool key_called_unwrapping = false;  // "Unwrapping HSM key handle is {}" rather than "Wrapping ..."
    std::function<std::expected<marshaling::SecretHsmRequest, session::UnwrapError>(UnwrapCommandInput)> build;
    std::function<session::UnwrapError(core::FirmwareError)> refused;
};

// The new key. Session(SessionHandleInvalid) when the builder's session is gone,
// Session(SessionReadOnly) for a read-only session and the creation flow's template
// refusals, all before any approval, and Approval(..) when the approval is refused; the creation flow's and the
// command's errors unchanged, the approval withdrawn. After success with an approval the
// session's manage-key approval is forgotten and the approval's token deleted (without one
// the session's approvals stay); a token that cannot be deleted deletes the new key on
// every node before TokenDeletion(..) is returned.
// `quorum`: the session's steps unless given.
[[nodiscard]] boost::asio::awaitable<std::expected<HsmKey, session::UnwrapError>> unwrap_to_new_key(
    ProviderKeyBuilder& builder, HsmKey unwrapping_key, UnwrapMechanismPlan plan,
    std::optional<core::QuorumApproval> approval, std::optional<QuorumSteps> quorum, const DriverIo& io);

}  // namespace velmora::session
