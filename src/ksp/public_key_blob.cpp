/*
 * Builds CNG public key blobs from the attributes of a key. A caller's blob name goes through
 * public_blob_kind and its flags through check_export_flags, then public_blob hands the attributes
 * to the RSA or the ECC builder. Both builders look up and check what they need before the first
 * byte is written, so a failure returns an error and no partial blob. No state is kept between
 * calls.
 */
#include "ksp/public_key_blob.hpp"

#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "core/error_payload.hpp"
#include "encoding/ec_curve.hpp"
#include "encoding/ec_point.hpp"

namespace velmora::ksp {

using core::AttributeTag;
using Bytes = std::vector<std::uint8_t>;
using namespace platform;

namespace {

ExportKeyError blob_error(ExportKeyErrorKind kind) { return ExportKeyError(kind); }

ExportKeyError blob_internal(core::InnerErrorBox inner) { return internal_key_error<ExportKeyError>(std::move(inner)); }

// Shifts the bytes out lowest first, so the result does not depend on the host's byte order:
// 0x01020304 is appended as 04 03 02 01.
void blob_put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// key_length is the size in bytes of one coordinate, not of the whole point.
struct EccBlobShape {
    ULONG magic;
    std::uint32_t key_length;
};

// The length is the curve's field size rounded up to whole bytes, so P-521 takes (521 + 7) / 8 =
// 66. A curve outside these three gives nullopt, which ecc_public_blob turns into
// InvalidParameters.
std::optional<EccBlobShape> ecc_blob_shape(encoding::CurveId curve) {
    switch (curve) {
        case encoding::CurveId::Prime256v1: return EccBlobShape{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
        case encoding::CurveId::Secp384r1: return EccBlobShape{BCRYPT_ECDSA_PUBLIC_P384_MAGIC, 48};
        case encoding::CurveId::Secp521r1: return EccBlobShape{BCRYPT_ECDSA_PUBLIC_P521_MAGIC, 66};
        default: return std::nullopt;
    }
}

}  // namespace

std::expected<PublicBlobKind, ExportKeyError> public_blob_kind(std::string_view blob_type) {
    if (blob_type == "RSAPUBLICBLOB") return PublicBlobKind::Rsa;
    if (blob_type == "ECCPUBLICBLOB") return PublicBlobKind::Ecc;
    // Private blob names are told apart so that the error can carry the name asked for. A name in
    // other letter case matches nothing and falls through to the last return.
    if (blob_type == "RSAPRIVATEBLOB" || blob_type == "ECCPRIVATEBLOB" || blob_type == "RSAFULLPRIVATEBLOB") {
        return std::unexpected(ExportKeyError(ExportKeyErrorKind::UnsupportedBlobType, core::payload(std::string(blob_type))));
    }
    return std::unexpected(blob_error(ExportKeyErrorKind::InvalidParameters));
}

std::expected<void, ExportKeyError> check_export_flags(DWORD flags) {
    // Unknown bits are tested before the legacy flag, so a value holding both reports InvalidFlags
    // rather than UnsupportedFlags.
    if ((flags & ~(NCRYPT_SILENT_FLAG | NCRYPT_EXPORT_LEGACY_FLAG)) != 0) {
        return std::unexpected(ExportKeyError(ExportKeyErrorKind::InvalidFlags, core::payload(std::uint64_t{flags})));
    }
    if ((flags & NCRYPT_EXPORT_LEGACY_FLAG) != 0) {
        return std::unexpected(ExportKeyError(ExportKeyErrorKind::UnsupportedFlags, core::payload(std::uint64_t{flags})));
    }
    return {};
}

std::expected<Bytes, ExportKeyError> ecc_public_blob(std::span<const core::Attribute> attributes) {
    const auto* params = first_attribute<AttributeTag::EcParams>(attributes);
    const auto* point_der = first_attribute<AttributeTag::EcPoint>(attributes);
    if (params == nullptr || point_der == nullptr) return std::unexpected(blob_error(ExportKeyErrorKind::FunctionFailed));

    // The curve comes first because the point can only be decoded against it.
    auto curve = encoding::ec_curve_from_oid_der(*params);
    if (!curve) return std::unexpected(blob_internal(std::move(curve.error())));
    auto point = encoding::ec_public_key_from_der_point(*curve, *point_der);
    if (!point) return std::unexpected(blob_internal(std::move(point.error())));
    auto xy = encoding::ec_point_affine_coordinates(*point);
    if (!xy) return std::unexpected(blob_internal(std::move(xy.error())));

    const auto shape = ecc_blob_shape(*curve);
    if (!shape) return std::unexpected(blob_error(ExportKeyErrorKind::InvalidParameters));

    Bytes blob;
    // Two 4-byte header fields and two coordinates: 8 + 2 * 32 = 72 bytes for P-256. A reader
    // finds Y by skipping key_length bytes of X, so both coordinates must have that exact width.
    blob.reserve(8 + 2 * shape->key_length);
    blob_put_u32(blob, shape->magic);
    blob_put_u32(blob, shape->key_length);
    blob.insert(blob.end(), xy->first.begin(), xy->first.end());
    blob.insert(blob.end(), xy->second.begin(), xy->second.end());
    return blob;
}

std::expected<Bytes, ExportKeyError> rsa_public_blob(std::span<const core::Attribute> attributes) {
    const auto* bits = first_attribute<AttributeTag::ModulusBits>(attributes);
    const auto* exponent = first_attribute<AttributeTag::PublicExponent>(attributes);
    const auto* modulus = first_attribute<AttributeTag::Modulus>(attributes);
    if (bits == nullptr || exponent == nullptr || modulus == nullptr) {
        return std::unexpected(blob_error(ExportKeyErrorKind::FunctionFailed));
    }
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    const std::size_t e = exponent->size();
    const std::size_t n = modulus->size();
    // The lengths are stored in 32-bit fields, so they are checked before the casts below. Testing
    // e and n singly first also keeps their sum from wrapping where size_t has 64 bits.
    if (e > kMax || n > kMax || sizeof(BCRYPT_RSAKEY_BLOB) + e + n > kMax) {
        return std::unexpected(blob_error(ExportKeyErrorKind::IntConversion));
    }

    Bytes blob;
    blob.reserve(sizeof(BCRYPT_RSAKEY_BLOB) + e + n);
    blob_put_u32(blob, BCRYPT_RSAPUBLIC_MAGIC);
    blob_put_u32(blob, *bits);
    blob_put_u32(blob, static_cast<std::uint32_t>(e));
    blob_put_u32(blob, static_cast<std::uint32_t>(n));
    // The last two header fields are the prime lengths, zero because a public blob carries no
    // primes. With a 3-byte exponent and a 256-byte modulus the blob is 24 + 3 + 256 = 283 bytes.
    blob_put_u32(blob, 0);
    blob_put_u32(blob, 0);
    blob.insert(blob.end(), exponent->bytes().begin(), exponent->bytes().end());
    blob.insert(blob.end(), modulus->bytes().begin(), modulus->bytes().end());
    return blob;
}

std::expected<Bytes, ExportKeyError> public_blob(PublicBlobKind kind, std::span<const core::Attribute> attributes) {
    return kind == PublicBlobKind::Rsa ? rsa_public_blob(attributes) : ecc_public_blob(attributes);
}

}  // namespace velmora::ksp
