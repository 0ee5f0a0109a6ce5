#pragma once
// The arguments that signing, verification and decryption share: the digest named by a
// padding record's pszAlgId, the flag words and the RSA padding records. Each reader is a
// template over the export's error so that every export reports in its own variants.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/value_types.hpp"
#include "encoding/digest_info.hpp"
#include "platform/cng.hpp"
#include "platform/log.hpp"
#include "utils/utf16.hpp"

namespace velmora::ksp {

using encoding::DigestSelector;

// "SHA1", "SHA224", "SHA256", "SHA384", "SHA512", compared exactly; anything else is none.
[[nodiscard]] std::optional<DigestSelector> digest_from_alg_id(std::string_view name) noexcept;
// "Sha1" .. "Sha512", as the log lines show a digest.
[[nodiscard]] std::string_view digest_debug_name(DigestSelector digest) noexcept;
[[nodiscard]] core::HashAlgorithm hash_algorithm_of(DigestSelector digest) noexcept;
// Some("SHA256") or None, as the log lines show an optional name.
[[nodiscard]] std::string optional_name_debug(const std::optional<std::string>& name);

// Signing and verification accept the PKCS#1 and PSS padding bits and the silent flag.
inline constexpr platform::DWORD kSignVerifyAllowedFlags =
    platform::BCRYPT_PAD_PKCS1 | platform::BCRYPT_PAD_PSS | platform::NCRYPT_SILENT_FLAG;
[[nodiscard]] constexpr bool sign_verify_flags_allowed(platform::DWORD flags) noexcept {
    return (flags & ~kSignVerifyAllowedFlags) == 0;
}

enum class RsaSignScheme : std::uint8_t { Pkcs1, Pss };
// The whole flag word: exactly 0x2 is PKCS#1 v1.5, exactly 0x8 PSS; anything else none.
[[nodiscard]] constexpr std::optional<RsaSignScheme> rsa_sign_scheme(platform::DWORD flags) noexcept {
    if (flags == platform::BCRYPT_PAD_PKCS1) return RsaSignScheme::Pkcs1;
    if (flags == platform::BCRYPT_PAD_PSS) return RsaSignScheme::Pss;
    return std::nullopt;
}

// An RSA signature's padding as the caller's record gives it.
struct RsaSignPadding {
    RsaSignScheme scheme = RsaSignScheme::Pkcs1;
    std::optional<DigestSelector> digest;  // none: PKCS#1 over the hash as it stands
    std::uint32_t salt_length = 0;         // PSS only
};

// Reads the RSA padding record of a signature or a verification, in the exports' order:
// the record itself, the flag word, the salt, pszAlgId's text, its digest; a named digest
// must be as long as the hash. `trace_text` is the export's TRACE line for the name.
template <class E>
[[nodiscard]] std::expected<RsaSignPadding, E> read_rsa_sign_padding(const void* padding_info, platform::DWORD flags,
                                                                     std::size_t hash_length,
                                                                     std::string_view log_target,
                                                                     fmt::format_string<std::string> trace_text) {
    using K = typename E::Kind;
    if (padding_info == nullptr) return std::unexpected(E::named(K::NullArgument, "pPaddingInfo"));
    const auto scheme = rsa_sign_scheme(flags);
    if (!scheme) return std::unexpected(E::number(K::InvalidFlags, flags));
    RsaSignPadding padding;
    padding.scheme = *scheme;
    const char16_t* alg_id = nullptr;
    if (*scheme == RsaSignScheme::Pss) {
        const auto* record = static_cast<const platform::BCRYPT_PSS_PADDING_INFO*>(padding_info);
        padding.salt_length = record->cbSalt;
        alg_id = record->pszAlgId;
    } else {
        alg_id = static_cast<const platform::BCRYPT_PKCS1_PADDING_INFO*>(padding_info)->pszAlgId;
    }
    auto name = utils::pcwstr_to_optional_string(alg_id);
    if (!name) return std::unexpected(E::wide(K::Utf16Error, name.error()));
    platform::log(platform::LogLevel::trace, log_target, trace_text, optional_name_debug(*name));
    if (*name) {
        padding.digest = digest_from_alg_id(**name);
        if (!padding.digest) return std::unexpected(E::named(K::UnsupportedDigest, std::move(**name)));
        const std::size_t expected = encoding::digest_length(*padding.digest);
        if (hash_length != expected) return std::unexpected(E::pair(K::HashLengthMismatch, hash_length, expected));
    }
    return padding;
}

// What the RSA operation is given: PKCS#1 with a digest the DigestInfo of the hash, without
// one the hash itself; PSS the hash, and a PSS without a digest is refused.
template <class E>
[[nodiscard]] std::expected<std::vector<std::uint8_t>, E> rsa_sign_input(const RsaSignPadding& padding,
                                                                         std::span<const std::uint8_t> hash) {
    using K = typename E::Kind;
    if (padding.scheme == RsaSignScheme::Pss) {
        if (!padding.digest) return std::unexpected(E::named(K::UnsupportedDigest, "None"));
        return std::vector<std::uint8_t>(hash.begin(), hash.end());
    }
    if (!padding.digest) return std::vector<std::uint8_t>(hash.begin(), hash.end());
    auto encoded = encoding::encode_pkcs1_v15_digest_info(hash, *padding.digest);
    if (!encoded)
        return std::unexpected(E::inner(K::DigestInfoEncoding, core::InnerErrorBox(std::move(encoded.error()))));
    return std::vector<std::uint8_t>(encoded->begin(), encoded->end());
}

// The decryption padding, chosen by the whole flag word.
enum class DecryptPaddingKind : std::uint8_t { None, Pkcs1, Oaep };
struct DecryptPadding {
    DecryptPaddingKind kind = DecryptPaddingKind::None;
    DigestSelector oaep_hash = DigestSelector::Sha1;  // OAEP only
};
// "None", "Pkcs1" or "Oaep(Sha256)".
[[nodiscard]] std::string decrypt_padding_debug(const DecryptPadding& padding);
[[nodiscard]] constexpr std::optional<DecryptPaddingKind> decrypt_padding_kind(platform::DWORD flags) noexcept {
    if (flags == platform::NCRYPT_NO_PADDING_FLAG) return DecryptPaddingKind::None;
    if (flags == platform::NCRYPT_PAD_PKCS1_FLAG) return DecryptPaddingKind::Pkcs1;
    if (flags == platform::NCRYPT_PAD_OAEP_FLAG) return DecryptPaddingKind::Oaep;
    return std::nullopt;
}

// The largest plaintext a padding leaves room for in a modulus of `modulus_length` bytes;
// none when the modulus is too small for the padding.
[[nodiscard]] std::optional<std::uint64_t> decrypt_output_bound(const DecryptPadding& padding,
                                                                std::uint64_t modulus_length) noexcept;

}  // namespace velmora::ksp
