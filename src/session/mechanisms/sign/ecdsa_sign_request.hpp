#pragma once
// The one HSM exchange of an ECDSA signature: the sign command for a key handle, sent
// through the request driver (a new connection, session handle and command on every
// attempt), and the two halves of the answer.

#include <cstdint>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/ecdsa_commands.hpp"
#include "provider/crypto_operation_errors.hpp"
#include "session/core/brelton_session.hpp"
#include "session/core/request_driver.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

inline constexpr std::string_view kEcdsaSignLogTarget = "velmora_provider::ark1::session::ecdsa::sign::common";

// The command for one attempt on the chosen connection; a disconnected connection or data
// the command cannot carry (length not a digest's, 65536 bytes or more) fails it.
[[nodiscard]] RequestMaker<provider::EcdsaSignError> make_ecdsa_sign_request(std::uint64_t key_handle, StreamBytes data,
                                                                            std::uint16_t prime_length);

// The signature, its halves cut to `prime_length`. An answer for another prime length is
// an internal error, never a signature. A failed answer counts against its connection
// where the error says so.
[[nodiscard]] boost::asio::awaitable<std::expected<codec::Ark1EcdsaSignature, provider::EcdsaSignError>>
ecdsa_sign_request_body(const BreltonSessionInternal& session, const HsmKey& key, std::uint64_t key_handle,
                        StreamBytes data, std::uint16_t prime_length, const DriverIo& io = default_driver_io());

}  // namespace velmora::session
