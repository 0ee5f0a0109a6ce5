/*
 * Answers two questions for RSA size queries: whether the session's provider connection has
 * validate_key_at_init set, and how long the modulus in a list of attributes is.
 */
#include "ksp/rsa_modulus.hpp"

#include "session/binding/brelton_session.hpp"
#include "session/core/connection_choice.hpp"
#include "session/mechanisms/sign/rsa/rsa_no_padding_frame.hpp"

namespace velmora::ksp {

bool rsa_setup_probes_modulus(const std::shared_ptr<session::ProviderSession>& session) {
    // The flags live on the cluster session every provider entry holds.
    auto brelton = std::dynamic_pointer_cast<session::BreltonSession>(session);
    // A session of another type, like one without a provider connection below, counts as not
    // probing.
    if (!brelton) return false;
    auto provider = session::get_provider_connection(brelton->internal());
    return provider && (*provider)->flags().validate_key_at_init;
}

std::optional<std::uint64_t> rsa_modulus_length(std::span<const core::Attribute> attributes) {
    for (const auto& attribute : attributes) {
        if (const auto* modulus = attribute.get<core::AttributeTag::Modulus>()) {
            return static_cast<std::uint64_t>(session::modulus_length(modulus->bytes()));
        }
    }
    return std::nullopt;
}

}  // namespace velmora::ksp
