#pragma once
// The RSA key wrap contexts (PKCS#1 v1.5, OAEP, RSA-AES) and the RSA unwraps into new keys
// of the cluster: the HSM decrypts the wrapped key with an RSA private key it holds
// (PKCS#1 v1.5 or OAEP, or for RSA-AES an OAEP-wrapped AES key that then unwraps the
// rest with RFC 5649) and stores it with the builder's template.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/quorum_approval.hpp"
#include "core/value_types.hpp"
#include "session/core/request_driver.hpp"
#include "session/mechanisms/wrap_derive/rsa_unwrap_conversions.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/mechanisms/wrap_derive/wrap_key_operations.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::string_view kRsaPkcsUnwrapTarget =
    "velmora_provider::ark1::session::rsa_pkcs::wrap_unwrap::unwrap_key_context";
inline constexpr std::string_view kRsaAesUnwrapTarget =
    "velmora_provider::ark1::session::rsa_aes::wrap_unwrap::unwrap_key_context";
inline constexpr std::string_view kRsaOaepUnwrapTarget =
    "velmora_provider::ark1::session::rsa_pkcs_oaep::wrap_unwrap::unwrap_key_context";
inline constexpr std::uint64_t kRsaAesUnwrapKeyBits = 256;

// ---- wrap contexts (the session is held weakly; a wrap after it is gone is Device(Disconnected))
[[nodiscard]] std::unique_ptr<WrapKeyContext> create_rsa_pkcs_wrap_key_context(std::weak_ptr<SessionState> session);
[[nodiscard]] WrapContextResult create_rsa_oaep_wrap_key_context(std::weak_ptr<SessionState> session,
                                                                 core::HashAlgorithm hash, core::HashAlgorithm mgf);
[[nodiscard]] WrapContextResult create_rsa_aes_wrap_key_context(std::weak_ptr<SessionState> session,
                                                                core::HashAlgorithm hash, core::HashAlgorithm mgf,
                                                                std::uint64_t aes_key_bits);

// ---- unwrap builders: KeyTypeObjectClassNotSupported(key type, object class, mechanism)
// for a pair outside the mechanism's table.
[[nodiscard]] std::expected<RsaPkcsUnwrapKeyBuilder, session::UnwrapTargetError> new_rsa_pkcs_unwrap_key_builder(
    std::weak_ptr<SessionState> session, core::KeyType key_type, core::ObjectClass object_class,
    ShareUserNames share_users);
[[nodiscard]] std::expected<RsaAesUnwrapKeyBuilder, session::UnwrapTargetError> new_rsa_aes_unwrap_key_builder(
    std::weak_ptr<SessionState> session, core::KeyType key_type, core::ObjectClass object_class,
    ShareUserNames share_users);
[[nodiscard]] std::expected<RsaOaepUnwrapKeyBuilder, session::UnwrapTargetError> new_rsa_oaep_unwrap_key_builder(
    std::weak_ptr<SessionState> session, core::KeyType key_type, core::ObjectClass object_class,
    ShareUserNames share_users);

// ---- unwraps: the new key. Parameter refusals come first and send nothing; the rest is
// the common unwrap flow (session/unwrap_flow.hpp). Every refusal of a PKCS#1 v1.5 unwrap
// the wrapped blob may have caused is the one Data(DataInvalid).
[[nodiscard]] boost::asio::awaitable<std::expected<HsmKey, session::UnwrapError>> unwrap_rsa_pkcs_key(
    RsaPkcsUnwrapKeyBuilder builder, HsmKey unwrapping_key, std::vector<std::uint8_t> wrapped_key,
    std::optional<core::QuorumApproval> approval, std::optional<QuorumSteps> quorum = std::nullopt,
    const DriverIo& io = default_driver_io());

struct RsaAesParameters {
    std::uint64_t aes_key_size_bits = kRsaAesUnwrapKeyBits;
    core::HashAlgorithm hash = core::HashAlgorithm::Sha256;
    core::HashAlgorithm mgf = core::HashAlgorithm::Sha256;
};

// InvalidAesKeySize(given, 256) unless 256 bits, then
// UnsupportedMaskGenerationFunctionForDigest(mgf, hash) unless the hashes agree.
[[nodiscard]] boost::asio::awaitable<std::expected<HsmKey, session::UnwrapError>> unwrap_rsa_aes_key(
    RsaAesUnwrapKeyBuilder builder, HsmKey unwrapping_key, std::vector<std::uint8_t> wrapped_key,
    RsaAesParameters parameters, std::optional<core::QuorumApproval> approval,
    std::optional<QuorumSteps> quorum = std::nullopt, const DriverIo& io = default_driver_io());

// UnsupportedMaskGenerationFunctionForDigest(mgf, hash) unless the hashes agree.
[[nodiscard]] boost::asio::awaitable<std::expected<HsmKey, session::UnwrapError>> unwrap_rsa_oaep_key(
    RsaOaepUnwrapKeyBuilder builder, HsmKey unwrapping_key, std::vector<std::uint8_t> wrapped_key,
    core::HashAlgorithm hash, core::HashAlgorithm mgf, std::optional<core::QuorumApproval> approval,
    std::optional<QuorumSteps> quorum = std::nullopt, const DriverIo& io = default_driver_io());

}  // namespace velmora::session
