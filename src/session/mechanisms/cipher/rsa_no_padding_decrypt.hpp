#pragma once
// Raw RSA decryption with the private key of an RSA key pair on an HSM, as streams: no
// padding is removed or checked on the host. With the option to check keys at set-up the
// HSM's key check gives the modulus length at once; without it 512 bytes is the ceiling and
// the key check runs at the end, before the ciphertext is sent. The ciphertext is never
// longer than the modulus the check reported, and the plaintext never longer than that
// modulus either; it stays in secret memory until the caller takes it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/sign/rsa/rsa_no_padding_frame.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

using RawRsaDecryptStreams = RawRsaStreams<secret_alloc::SecretVec>;

[[nodiscard]] boost::asio::awaitable<std::expected<RawRsaDecryptStreams, RawRsaSetupError>>
rsa_no_padding_private_key_decrypt(std::shared_ptr<SessionState> session, HsmKey key,
                                   const DriverIo& io = default_driver_io());

// The HSM's answer, opened in secret memory: the whole payload, which stays there, refused
// when longer than the modulus.
[[nodiscard]] std::expected<secret_alloc::SecretVec, session::RawRsaError> rsa_no_padding_private_decrypt_output(
    marshaling::SecretHsmResponse response, std::size_t modulus_size);

}  // namespace velmora::session
