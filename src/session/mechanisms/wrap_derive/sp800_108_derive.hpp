#pragma once
// Deriving a secret key on the HSMs from a secret key they hold, with the counter-mode
// KDF of NIST SP 800-108: the HSM computes it and creates the key from the caller's
// template; the common creation flow then makes the key object and replicates it.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "codec/derive_commands.hpp"
#include "session/keys/key_creation.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_builders.hpp"

namespace velmora::session {

inline constexpr std::string_view kSp800108DeriveLogTarget =
    "velmora_provider::ark1::session::key_management::derive::sp800_108_derive";

// The creation step: the base key made available again, then the derivation command on
// an HSM holding it (chosen per attempt), and the new handle with the connection that
// made it.
[[nodiscard]] boost::asio::awaitable<std::expected<CreatedObject, session::Sp800108DeriveError>> derive_key_inner(
    HsmKey base_key, codec::Sp800108Prf prf, codec::Sp800108Parameters parameters, CreationInput input);

// The derivation operation of a DeriveAesKey, DeriveDes3Key or DeriveGenericSecretKey
// builder: Session(SessionHandleInvalid) or Session(SessionReadOnly); the base key held
// by fewer than two HSMs KeyUsage(KeyAvailabilityCheckFailed); no HSM holding it
// Device(Disconnected) or KeyUsage(KeyHandleInvalid); refused parameters
// InvalidSp800_108Data before anything is sent; then the HSM's answer and the common
// flow's errors (the new key removed again after a later failure).
[[nodiscard]] boost::asio::awaitable<std::expected<HsmKey, session::Sp800108DeriveError>> sp800_108_derive_key(
    ProviderKeyBuilder builder, HsmKey base_key, codec::Sp800108Prf prf, codec::Sp800108Parameters parameters);

}  // namespace velmora::session
