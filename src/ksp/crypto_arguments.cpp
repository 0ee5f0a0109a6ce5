/*
 * Maps digest names to selectors, selectors to debug names and hash algorithms, and works out how
 * much plaintext a decryption can give. One constant table serves the three digest mappings:
 * searched by name on the way in, indexed by selector on the way out.
 */
#include "ksp/crypto_arguments.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace velmora::ksp {

namespace {

struct DigestName {
    std::string_view alg_id;
    std::string_view debug;
    DigestSelector digest;
    core::HashAlgorithm hash;
};

// The row order must equal the numeric order of DigestSelector, because digest_row uses the
// selector as the index without a bounds check.
constexpr std::array<DigestName, 5> kDigestNames{{
    {"SHA1", "Sha1", DigestSelector::Sha1, core::HashAlgorithm::Sha1},
    {"SHA224", "Sha224", DigestSelector::Sha224, core::HashAlgorithm::Sha224},
    {"SHA256", "Sha256", DigestSelector::Sha256, core::HashAlgorithm::Sha256},
    {"SHA384", "Sha384", DigestSelector::Sha384, core::HashAlgorithm::Sha384},
    {"SHA512", "Sha512", DigestSelector::Sha512, core::HashAlgorithm::Sha512},
}};

const DigestName& digest_row(DigestSelector digest) noexcept { return kDigestNames[static_cast<std::size_t>(digest)]; }

}  // namespace

std::optional<DigestSelector> digest_from_alg_id(std::string_view name) noexcept {
    for (const auto& row : kDigestNames) {
        if (row.alg_id == name) return row.digest;
    }
    return std::nullopt;
}

std::string_view digest_debug_name(DigestSelector digest) noexcept { return digest_row(digest).debug; }

core::HashAlgorithm hash_algorithm_of(DigestSelector digest) noexcept { return digest_row(digest).hash; }

std::string optional_name_debug(const std::optional<std::string>& name) {
    return name ? fmt::format("Some({:?})", *name) : std::string("None");
}

std::string decrypt_padding_debug(const DecryptPadding& padding) {
    switch (padding.kind) {
        case DecryptPaddingKind::None: return "None";
        case DecryptPaddingKind::Pkcs1: return "Pkcs1";
        case DecryptPaddingKind::Oaep: return fmt::format("Oaep({})", digest_debug_name(padding.oaep_hash));
    }
    return "None";
}

std::optional<std::uint64_t> decrypt_output_bound(const DecryptPadding& padding,
                                                  std::uint64_t modulus_length) noexcept {
    std::uint64_t overhead = 0;
    switch (padding.kind) {
        case DecryptPaddingKind::None: overhead = 0; break;
        // PKCS#1 v1.5 needs two leading bytes, at least eight of padding and a zero separator: 256
        // - 11 = 245.
        case DecryptPaddingKind::Pkcs1: overhead = 11; break;
        // Two digests plus two bytes: with SHA-256 that is 66, so a 256-byte modulus leaves 190.
        case DecryptPaddingKind::Oaep: overhead = 2 * encoding::digest_length(padding.oaep_hash) + 2; break;
    }
    // Tested before subtracting, as the unsigned difference would wrap. OAEP with SHA-512 needs
    // 130 bytes, so a 128-byte modulus gives none.
    if (modulus_length < overhead) return std::nullopt;
    return modulus_length - overhead;
}

}  // namespace velmora::ksp
