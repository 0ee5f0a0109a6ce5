#pragma once
// The two AES-GCM members of the session's wrap operation, passed on to the AES-GCM key
// wrap (session/aes_gcm_wrap.hpp) with the approvals given.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "session/core/session_state.hpp"
#include "session/mechanisms/wrap_derive/wrap_key_operations.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

[[nodiscard]] bool is_aes_gcm_wrap(const WrapMechanism& mechanism) noexcept;

// AesGcm: the wrapped key and its tag, with the HSM's 12-byte IV beside them;
// AesGcmWithIv: that IV, then those, in one buffer. Any other mechanism is
// Provider(FunctionFailed).
[[nodiscard]] boost::asio::awaitable<std::expected<WrappedKey, session::WrapKeyError>> wrap_key_aes_gcm(
    BreltonSessionInternal& session, QuorumSteps quorum, WrapMechanism mechanism, HsmKey wrapping_key,
    HsmKey key_to_wrap, WrapApprovals approvals);

}  // namespace velmora::session
