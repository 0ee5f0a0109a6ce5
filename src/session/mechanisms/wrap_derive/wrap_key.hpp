#pragma once
// Wrapping a key of the HSMs under another of their keys: the HSM wraps, the provider
// checks the mechanism's parameters, makes the caller's quorum approvals, finds both keys
// on enough HSMs, sends one wrap command to an HSM holding both and lets the approvals go
// again: used up after a successful wrap, withdrawn after a failed one.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/wrap_commands.hpp"
#include "core/attribute.hpp"
#include "core/quorum_approval.hpp"
#include "core/value_types.hpp"
#include "session/core/request_driver.hpp"
#include "session/keys/attribute_read_errors.hpp"
#include "session/mechanisms/wrap_derive/wrap_key_operations.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::string_view kWrapKeyTarget = "velmora_provider::ark1::session::wrap_key::wrap_key";
inline constexpr std::uint32_t kWrappedKeyRoom = 8192;
inline constexpr std::uint64_t kRsaAesKeyBits = 256;

// The part every wrap shares, approvals aside: both keys found on enough HSMs (wrapping key
// first), one wrap command on an HSM holding both, the answer parsed. `iv` is sent as given.
[[nodiscard]] boost::asio::awaitable<std::expected<Bytes, session::WrapKeyError>> send_wrap_key_request(
    const BreltonSessionInternal& session, codec::WrapMechanism mechanism, std::optional<core::HashAlgorithm> hash,
    std::optional<WrapIv> iv, const HsmKey& wrapping_key, const HsmKey& key_to_wrap,
    const DriverIo& io = default_driver_io());

// The HSM's KeyUsage(KeyTypeInconsistent) judged by the object class read of the key to
// wrap: a public key or a certificate, or a private key under RSA-OAEP or RSA PKCS#1
// v1.5, is UnsupportedPayloadKeyClass; a failed read Provider(InternalError), a read of
// another attribute Provider(FunctionFailed). Any other error is returned unchanged.
[[nodiscard]] session::WrapKeyError wrap_error_by_object_class(
    session::WrapKeyError error, codec::WrapMechanism mechanism,
    std::expected<std::vector<core::Attribute>, session::GetAttributesUtilError> read);

// The whole flow of one mechanism: its checks and the IV's (nothing approved or sent when
// they fail), the approvals in argument order, send_wrap_key_request. A failure after
// approving withdraws the approvals; a success with approvals forgets the session's
// manage-key approval and deletes each given approval's token, one without leaves the
// session's approvals alone.
[[nodiscard]] boost::asio::awaitable<std::expected<Bytes, session::WrapKeyError>> wrap_key(
    BreltonSessionInternal& session, const QuorumSteps& quorum, WrapMechanism mechanism,
    const HsmKey& wrapping_key, const HsmKey& key_to_wrap, WrapApprovals approvals,
    const DriverIo& io = default_driver_io());

// The checks of the RSA forms, before anything else.
[[nodiscard]] std::expected<void, session::WrapKeyError> check_rsa_aes_wrap(std::uint64_t aes_key_bits,
                                                                             core::HashAlgorithm hash,
                                                                             core::HashAlgorithm mgf);
[[nodiscard]] std::expected<void, session::WrapKeyError> check_rsa_oaep_wrap(core::HashAlgorithm hash,
                                                                              core::HashAlgorithm mgf);

// The AES key-wrap context of one padding, with its default IV; the RSA contexts with
// their digest. Each holds the session weakly.
[[nodiscard]] std::unique_ptr<WrapKeyContext> make_aes_wrap_context(std::weak_ptr<SessionState> session,
                                                                    codec::WrapMechanism mechanism);
[[nodiscard]] std::unique_ptr<WrapKeyContext> make_rsa_wrap_context(std::weak_ptr<SessionState> session,
                                                                    codec::WrapMechanism mechanism,
                                                                    std::optional<core::HashAlgorithm> hash);

}  // namespace velmora::session
