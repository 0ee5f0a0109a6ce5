#pragma once
// Checking a signature over a hash with the public half of a key on the HSMs: the ECDSA and
// RSA PKCS#1 v1.5 verify operations of the session, fed the data and then the signature
// through their message streams on the caller's thread. A signature the operation refuses is
// NTE_BAD_SIGNATURE; any other failure of the operation is not.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "ksp/crypto_arguments.hpp"
#include "ksp/verify_signature_error.hpp"
#include "session/binding/provider_session.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::ksp {

inline constexpr std::string_view kVerifySignatureLogTarget = "velmora_ksp::velmora_ksp::provider::verify_signature";

enum class VerifyScheme : std::uint8_t { Ecdsa, Pkcs1, Pss };

struct VerifyPlan {
    VerifyScheme scheme = VerifyScheme::Ecdsa;
    std::vector<std::uint8_t> data;  // the hash, or the DigestInfo of it
    std::vector<std::uint8_t> signature;
    DigestSelector digest = DigestSelector::Sha256;  // PSS only
    std::uint32_t salt_length = 0;                   // PSS only
};

// The plan for an RSA key from its padding record (already read), the hash and the signature.
[[nodiscard]] std::expected<VerifyPlan, VerifySignatureError> rsa_verify_plan(const RsaSignPadding& padding,
                                                                              std::span<const std::uint8_t> hash,
                                                                              std::vector<std::uint8_t> signature);

// Success when the signature verifies.
[[nodiscard]] std::expected<void, VerifySignatureError> verify_with_key(
    const std::shared_ptr<session::ProviderSession>& session, const session::HsmKey& key, VerifyPlan plan);

}  // namespace velmora::ksp
