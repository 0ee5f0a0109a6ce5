#pragma once
// Raw RSA with the private key of an RSA key pair on an HSM (a raw signature), as streams:
// no padding is added on the host. With the option to check keys at set-up the HSM's sign
// key check (after the key's availability) gives the modulus length at once; without it
// 512 bytes is the ceiling and the check runs at the end, before the data is sent. The data
// is never longer than the modulus, and the output never longer than it either.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/sign/rsa/rsa_no_padding_frame.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

using RawRsaSignStreams = RawRsaStreams<StreamBytes>;

[[nodiscard]] boost::asio::awaitable<std::expected<RawRsaSignStreams, RawRsaSetupError>>
rsa_no_padding_private_key_encrypt(std::shared_ptr<SessionState> session, HsmKey key,
                                   const DriverIo& io = default_driver_io());

// The same; a modulus the caller gives must equal the key's, as numbers.
[[nodiscard]] boost::asio::awaitable<std::expected<RawRsaSignStreams, RawRsaSetupError>>
rsa_no_padding_private_key_encrypt_with_modulus(std::shared_ptr<SessionState> session, HsmKey key,
                                                 std::optional<StreamBytes> modulus,
                                                 const DriverIo& io = default_driver_io());

}  // namespace velmora::session
