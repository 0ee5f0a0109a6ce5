#pragma once
// Signing a hash with the private half of a key on the HSMs, on the caller's thread: ECDSA
// by the session's signature of a whole digest, RSA PKCS#1 v1.5 and RSA-PSS through their
// message streams. A size query answers the length the signature will take without sending any data;
// a signature asks no HSM for its length: one the key entry knows refuses a buffer too
// small before anything is sent, otherwise the signature made is measured.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ksp/crypto_arguments.hpp"
#include "ksp/sign_hash_error.hpp"
#include "session/binding/provider_session.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::ksp {

inline constexpr std::string_view kSignHashLogTarget = "velmora_ksp::velmora_ksp::provider::sign_hash";

enum class SignScheme : std::uint8_t { Ecdsa, Pkcs1, Pss };

// One signature's operation and what it is given: the prepared input (the hash, or the
// DigestInfo of it), the PSS digest and salt, and the length the key entry already knows.
struct SignPlan {
    SignScheme scheme = SignScheme::Ecdsa;
    std::vector<std::uint8_t> input;
    DigestSelector digest = DigestSelector::Sha256;  // PSS only
    std::uint32_t salt_length = 0;                   // PSS only
    std::optional<std::uint64_t> known_length;
};

// The plan for an RSA key from its padding record (already read) and the hash.
[[nodiscard]] std::expected<SignPlan, SignHashError> rsa_sign_plan(const RsaSignPadding& padding,
                                                                   std::span<const std::uint8_t> hash,
                                                                   std::optional<std::uint64_t> known_pkcs1_length,
                                                                   std::optional<std::uint64_t> known_pss_length);

// The signature's length: the known one, else the operation's own answer (asked with no data
// sent; for RSA an HSM reports the key's modulus).
[[nodiscard]] std::expected<std::uint32_t, SignHashError> signature_length(
    const std::shared_ptr<session::ProviderSession>& session, const session::HsmKey& key, const SignPlan& plan);

// The outcome of a signature: the bytes, or why not and, for a buffer too small, the length
// the caller must offer.
struct SignFailure {
    SignHashError error;
    std::optional<std::uint32_t> required;
};

// Signs `plan.input` when the signature fits `buffer_size` bytes; a buffer shorter than the
// known length is refused before anything is sent.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SignFailure> sign_with_key(
    const std::shared_ptr<session::ProviderSession>& session, const session::HsmKey& key, SignPlan plan,
    std::uint32_t buffer_size);

}  // namespace velmora::ksp
