#pragma once
// The RSA key's modulus for size queries. Without validate_key_at_init the session's RSA
// set-ups ask no HSM for the modulus and their calculators answer 512 bytes whatever the key,
// so the modulus is then taken from the key's Modulus attribute.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/attribute.hpp"
#include "session/binding/provider_session.hpp"

namespace velmora::ksp {

// Whether the session's RSA set-ups learn the key's modulus from an HSM.
[[nodiscard]] bool rsa_setup_probes_modulus(const std::shared_ptr<session::ProviderSession>& session);

// The modulus length in bytes from a key's attributes; nothing when they hold no Modulus.
[[nodiscard]] std::optional<std::uint64_t> rsa_modulus_length(std::span<const core::Attribute> attributes);

}  // namespace velmora::ksp
