#pragma once
// Unwrapping an AES-wrapped key into a new key of the cluster: the builder checks the key
// type and object class, the caller fills its template, and `unwrap` checks the member's
// IV, makes the caller's quorum approval, runs the common key creation flow with one
// unwrap command on an HSM holding the wrapping key, and lets the approval go after
// success. A new key whose approval cannot be let go is deleted again before the error
// is reported.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/wrap_commands.hpp"
#include "core/quorum_approval.hpp"
#include "core/value_types.hpp"
#include "session/core/request_driver.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/mechanisms/wrap_derive/wrap_key_operations.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_builders.hpp"

namespace velmora::session {

inline constexpr std::string_view kAesUnwrapTarget = "velmora_provider::ark1::session::aes_wrap_unwrap::unwrap_key_context";
inline constexpr std::string_view kUnwrapBuilderTarget = "velmora_provider::ark1::session::key_management::unwrap";

// KeyTypeObjectClassNotSupported(key type, object class, mechanism) unless the pair is one
// that may be unwrapped (AES, Triple-DES and generic secrets as secret keys, EC and RSA as
// private keys).
[[nodiscard]] std::expected<ProviderKeyBuilder, session::UnwrapTargetError> new_unwrap_key_builder(
    std::weak_ptr<SessionState> session, core::KeyType key_type, core::ObjectClass object_class,
    core::UnwrapMechanism mechanism, std::optional<std::vector<std::string>> share_users);

[[nodiscard]] std::expected<AesUnwrapKeyBuilder, session::UnwrapTargetError> new_aes_unwrap_key_builder(
    std::weak_ptr<SessionState> session, codec::WrapMechanism padding, core::KeyType key_type,
    core::ObjectClass object_class, std::optional<std::vector<std::string>> share_users);

// The new key. No padding accepts no IV or the default one, PKCS#5 padding any IV (the
// default without one), zero padding none at all; a refused IV is InvalidIV before anything
// else. `quorum`: the session's steps unless given.
[[nodiscard]] boost::asio::awaitable<std::expected<HsmKey, session::UnwrapError>> unwrap_aes_key(
    AesUnwrapKeyBuilder builder, HsmKey wrapping_key, std::vector<std::uint8_t> wrapped_key,
    std::optional<codec::KeyWrapIv> iv, std::optional<core::QuorumApproval> approval,
    std::optional<QuorumSteps> quorum = std::nullopt, const DriverIo& io = default_driver_io());

}  // namespace velmora::session
