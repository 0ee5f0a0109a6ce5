#pragma once
// The two public key blobs the provider hands out, built from the attributes the HSM
// holds for the key: BCRYPT_ECCPUBLIC_BLOB (P-256, P-384, P-521) and
// BCRYPT_RSAPUBLIC_BLOB. Headers are little-endian, key values big-endian.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/attribute.hpp"
#include "ksp/key_errors.hpp"
#include "platform/cng.hpp"

namespace velmora::ksp {

enum class PublicBlobKind : std::uint8_t { Rsa, Ecc };

// The blob type named by the caller, compared exactly: private blob names are
// UnsupportedBlobType, anything else InvalidParameters.
[[nodiscard]] std::expected<PublicBlobKind, ExportKeyError> public_blob_kind(std::string_view blob_type);

// Only NCRYPT_SILENT_FLAG is accepted; the legacy export flag is known but not served.
[[nodiscard]] std::expected<void, ExportKeyError> check_export_flags(platform::DWORD flags);

// Magic, cbKey, X, Y. Missing EcParams or EcPoint: FunctionFailed; an unknown curve or a
// point that does not decode: Internal; a known curve CNG has no blob for: InvalidParameters.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ExportKeyError> ecc_public_blob(
    std::span<const core::Attribute> attributes);

// Header, public exponent, modulus, both as the HSM holds them. Missing ModulusBits,
// PublicExponent or Modulus: FunctionFailed.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ExportKeyError> rsa_public_blob(
    std::span<const core::Attribute> attributes);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, ExportKeyError> public_blob(
    PublicBlobKind kind, std::span<const core::Attribute> attributes);

// The value of the first attribute of tag T, or null.
template <core::AttributeTag T>
[[nodiscard]] const core::AttributeValueOf<T>* first_attribute(std::span<const core::Attribute> attributes) noexcept {
    for (const auto& a : attributes) {
        if (const auto* v = a.get<T>()) return v;
    }
    return nullptr;
}

}  // namespace velmora::ksp
