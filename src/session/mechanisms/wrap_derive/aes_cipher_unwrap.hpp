#pragma once
// Keys wrapped by AES-CBC or AES-GCM under an AES key of the cluster, unwrapped into new
// keys by the HSM. The HSM removes no CBC padding; GCM's tag is checked by the HSM.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/wrap_commands.hpp"
#include "core/quorum_approval.hpp"
#include "session/core/request_driver.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/mechanisms/wrap_derive/wrap_key_operations.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::string_view kAesCbcUnwrapTarget =
    "velmora_provider::ark1::session::aes_cbc::wrap_unwrap::unwrap_key_context";
inline constexpr std::string_view kAesGcmUnwrapTarget =
    "velmora_provider::ark1::session::aes_gcm::wrap_unwrap::unwrap_key_context";
inline constexpr std::size_t kAesGcmUnwrapIvLength = 12;

// The key types of the AES unwraps; the AES-CBC builder refuses share users with
// Provider(OperationNotImplemented), as its command cannot carry them.
[[nodiscard]] std::expected<AesCbcUnwrapKeyBuilder, session::UnwrapTargetError> new_aes_cbc_unwrap_key_builder(
    std::weak_ptr<SessionState> session, core::KeyType key_type, core::ObjectClass object_class,
    ShareUserNames share_users);
[[nodiscard]] std::expected<AesGcmUnwrapKeyBuilder, session::UnwrapTargetError> new_aes_gcm_unwrap_key_builder(
    std::weak_ptr<SessionState> session, core::KeyType key_type, core::ObjectClass object_class,
    ShareUserNames share_users);

// Takes no quorum approval.
[[nodiscard]] boost::asio::awaitable<std::expected<HsmKey, session::UnwrapError>> unwrap_aes_cbc_key(
    AesCbcUnwrapKeyBuilder builder, HsmKey unwrapping_key, std::vector<std::uint8_t> wrapped_key,
    codec::AesCbcIv iv, const DriverIo& io = default_driver_io());

// `wrapped_key` is the encrypted key followed by its tag. Before anything else:
// TagLengthRequired, TagLengthInvalid unless 64, 96 or 128 bits, InvalidIV("Invalid IV
// length {}, expect 12 bytes") for an IV of another length.
[[nodiscard]] boost::asio::awaitable<std::expected<HsmKey, session::UnwrapError>> unwrap_aes_gcm_key(
    AesGcmUnwrapKeyBuilder builder, HsmKey unwrapping_key, std::vector<std::uint8_t> wrapped_key,
    std::vector<std::uint8_t> iv, std::optional<std::uint64_t> tag_length_bits,
    std::optional<std::vector<std::uint8_t>> aad, std::optional<core::QuorumApproval> approval,
    std::optional<QuorumSteps> quorum = std::nullopt, const DriverIo& io = default_driver_io());

// The same with the IV as the first 12 bytes of `iv_and_wrapped_key` (the rest may be
// empty); fewer than 12 bytes are logged and Data(DataInvalid).
[[nodiscard]] boost::asio::awaitable<std::expected<HsmKey, session::UnwrapError>> unwrap_aes_gcm_key_prepended_iv(
    AesGcmUnwrapKeyBuilder builder, HsmKey unwrapping_key, std::vector<std::uint8_t> iv_and_wrapped_key,
    std::optional<std::uint64_t> tag_length_bits, std::optional<std::vector<std::uint8_t>> aad,
    std::optional<core::QuorumApproval> approval, std::optional<QuorumSteps> quorum = std::nullopt,
    const DriverIo& io = default_driver_io());

}  // namespace velmora::session
