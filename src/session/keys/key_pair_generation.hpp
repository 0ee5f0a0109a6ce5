#pragma once
// Generating an asymmetric key pair (RSA, EC including Ed25519, ML-DSA) on one HSM and
// turning both new objects into key objects: the two templates are checked and given
// their defaults, the session and the cluster's features are checked, one generate
// request goes to an HSM of the load balancer's choice, then each half gets its cloning
// object and key object and is replicated. With the cluster's availability check on, a
// pair that did not reach enough HSMs is deleted again and the generation fails.
//
// After the HSM made the pair, any later failure removes both objects again (best
// effort, UX000 when that fails too): an unreachable key is never left behind.

#include <chrono>
#include <expected>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/key_commands.hpp"
#include "core/firmware_error.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/keys/key_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_builders.hpp"

namespace velmora::session {

inline constexpr std::string_view kKeyPairLogTarget =
    "velmora_provider::ark1::session::key_management::asymmetric::provider_key_pair_builder";

// The HSM may take this long to answer a generate request (large RSA keys).
inline constexpr std::chrono::seconds kKeyPairGenerationTimeLimit{1080};

struct GeneratedKeyPair {
    HsmKey private_key;
    HsmKey public_key;
};

// Consumes the builder. The pair is (private, public).
[[nodiscard]] boost::asio::awaitable<std::expected<GeneratedKeyPair, session::KeyPairCreationError>> generate_key_pair(
    ProviderKeyPairBuilder builder);

// KeyType and ObjectClass on each half, then Token=false and Derive=false on each, private
// half first; a caller's value stays. The first refusal ends it.
[[nodiscard]] std::expected<void, core::AttributeError> set_key_pair_default_attributes(ProviderKeyPairBuilder& builder);

// The HSM's refusal of a generate request; logs nothing.
[[nodiscard]] session::KeyPairCreationError key_pair_error_from_firmware_error(core::FirmwareError error);

// The request maker's refusal: an attribute or sub-template the codec cannot send is
// logged at ERROR and named (the attribute among `attributes` whose text the codec
// quotes, else Unknown); anything else is Internal.
[[nodiscard]] session::KeyPairCreationError key_pair_error_from_request_error(
    codec::GenerateKeyPairRequestError error, std::span<const core::Attribute> attributes = {});

}  // namespace velmora::session
