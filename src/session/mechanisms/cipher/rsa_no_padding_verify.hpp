#pragma once
// Raw RSA decryption with the public key of an RSA key pair on an HSM (a raw verification),
// as streams: the caller sends the message and the signature, in any pieces and any order;
// the HSM computes on the signature, and the signature is valid when that output equals the
// message byte for byte (so a message without the output's leading zero bytes is not). With
// the option to check keys at set-up the HSM's verify key check gives the modulus length at
// once; without it 512 bytes is the ceiling for each of the two and the check runs at the
// end, before the signature is sent. The signature is never longer than the modulus, and the
// output never longer than it either.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_no_padding_frame.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

[[nodiscard]] boost::asio::awaitable<std::expected<RawRsaVerifyStreams, RawRsaSetupError>>
rsa_no_padding_public_key_decrypt(std::shared_ptr<SessionState> session, HsmKey key,
                                  const DriverIo& io = default_driver_io());

// The HSM's answer against the message: the verdict, or the HSM's refusal; an output longer
// than the modulus is refused.
[[nodiscard]] std::expected<RawRsaVerdict, session::RawRsaPublicDecryptError> rsa_no_padding_verify_output(
    marshaling::HsmResponse response, std::size_t modulus_size, const StreamBytes& message);

}  // namespace velmora::session
