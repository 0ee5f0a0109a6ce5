#pragma once
// RSA-PSS signing with a key held on the HSMs. The HSM pads and signs a digest: the caller's
// own (without a digest) or the host's digest of the caller's message (with one).
//
// The sign-init key check proves on an HSM that the key may sign and learns its modulus
// size: a sign command without room for the signature, which such a key refuses with the
// result-size code and the size it needs.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/value_types.hpp"
#include "provider/crypto_operation_errors.hpp"
#include "session/brelton_session.hpp"
#include "session/hsm_key.hpp"
#include "session/message_streams.hpp"
#include "session/request_driver.hpp"

namespace velmora::session {

inline constexpr std::string_view kRsaPssSignLogTarget = "velmora_provider::ark1::session::rsa_pkcs_pss::sign::common";

// The PSS digest: 0 Sha1 to 4 Sha512.
using PssHash = core::HashAlgorithm;

// ---------------------------------------------------------------- the key check
// One attempt's probe: the connection's session handle (a connection error through the
// standard conversion), then the codec's sign-init command (a refusal boxed).
[[nodiscard]] RequestMaker<provider::RsaSignError> make_rsa_pss_sign_init_request(std::uint64_t key_handle);

// The key's modulus size in bytes, as the HSM reports it. The key's availability is brought
// up to date first: a persistent key on fewer than two HSMs is refused before anything is
// sent. Only a failed answer counts against the connection that gave it.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, provider::RsaSignError>> rsa_sign_init_request_body(
    std::shared_ptr<BreltonSession> session, HsmKey key, const DriverIo& io = default_driver_io());

// ---------------------------------------------------------------- the sign request
// One attempt's command: the chosen connection's session handle, then the PSS sign command
// asking for `output_length` bytes. Every attempt builds from its own copy of the digest.
[[nodiscard]] RequestMaker<provider::RsaPssSignError> make_rsa_pss_sign_request(std::uint64_t key_handle,
                                                                               StreamBytes data,
                                                                               std::uint64_t output_length,
                                                                               std::uint64_t salt_length,
                                                                               PssHash hash);

// One sign request for the digest `data`. The signature is the HSM's answer as it stands.
[[nodiscard]] boost::asio::awaitable<std::expected<StreamBytes, provider::RsaPssSignError>> rsa_pss_sign_request_body(
    const BreltonSessionInternal& session, const HsmKey& key, StreamBytes data, std::uint64_t output_length,
    std::uint64_t salt_length, PssHash hash, const DriverIo& io = default_driver_io());

}  // namespace velmora::session
