/*
 * Maps between curve identifiers, OpenSSL NIDs and DER-encoded curve OIDs through one constant
 * table, and derives OpenSSL groups and field primes from it. Lookups by identifier index the
 * table directly, while lookups by NID or OID scan it and turn the matching position back into an
 * identifier. The prime is read from a group built for the curve, so it is available only where
 * OpenSSL can build one.
 */
#include "encoding/ec_curve.hpp"

#include <algorithm>
#include <array>

#include "core/error_payload.hpp"
#include "platform/log.hpp"

namespace velmora::encoding {

namespace {

constexpr std::string_view kEcCurveLogTarget = "velmora_encoding::ec_curve";

struct CurveRow {
    std::string_view name;
    std::uint32_t nid;
    // In bytes, rounded up: a 521-bit prime takes 66.
    std::uint16_t prime_length;
    // The whole encoding, with tag and length bytes. Shorter OIDs leave zeros at the end, so
    // der_len must accompany each use.
    std::array<std::uint8_t, 10> der;
    std::size_t der_len;
};

// The order must match CurveId, since positions are cast to identifiers and back. In each row
// der_len is the OID's second byte plus 2, as in 0x08 giving 10.
constexpr std::array<CurveRow, kCurveCount> kCurves = {{
    {"Prime192v1", 409, 24, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01}, 10},
    {"Prime256v1", 415, 32, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 10},
    {"Secp256k1", 714, 32, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A}, 7},
    {"Secp224r1", 713, 28, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21}, 7},
    {"Secp384r1", 715, 48, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 7},
    {"Secp521r1", 716, 66, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 7},
    {"Ed25519", 1087, 32, {0x06, 0x03, 0x2B, 0x65, 0x70}, 5},
}};

const CurveRow& curve_row(CurveId c) noexcept { return kCurves[static_cast<std::size_t>(c)]; }

}  // namespace

std::string_view name_of(CurveId c) noexcept { return curve_row(c).name; }
std::uint32_t curve_number(CurveId c) noexcept { return curve_row(c).nid; }
std::uint16_t prime_length(CurveId c) noexcept { return curve_row(c).prime_length; }

std::optional<CurveId> curve_from_number(std::uint32_t nid) noexcept {
    for (std::size_t i = 0; i < kCurves.size(); ++i) {
        if (kCurves[i].nid == nid) return static_cast<CurveId>(i);
    }
    return std::nullopt;
}

// The span points into the constant table, so it stays valid for the whole program and leaves out
// the zero padding.
std::span<const std::uint8_t> curve_oid_der(CurveId c) noexcept {
    return {curve_row(c).der.data(), curve_row(c).der_len};
}

std::expected<CurveId, CurveConversionError> ec_curve_from_oid_der(std::span<const std::uint8_t> ec_params) {
    for (std::size_t i = 0; i < kCurves.size(); ++i) {
        // The lengths must agree as well as the bytes, so a known OID followed by extra data does
        // not match, and neither does empty input.
        if (std::ranges::equal(curve_oid_der(static_cast<CurveId>(i)), ec_params)) return static_cast<CurveId>(i);
    }
    return std::unexpected(CurveConversionError(CurveConversionErrorKind::CurveConversion,
                                                core::payload(Bytes(ec_params.begin(), ec_params.end()))));
}

// For callers that need no error value: an unknown curve is logged as an error and becomes an
// empty optional.
std::optional<CurveId> ec_curve_from_ec_params(std::span<const std::uint8_t> ec_params) {
    auto curve = ec_curve_from_oid_der(ec_params);
    if (curve) return *curve;
    platform::log(platform::LogLevel::err, kEcCurveLogTarget, "{}", curve.error().display());
    return std::nullopt;
}

std::expected<EcGroupPtr, EcGroupFromNidError> ec_group_from_curve(CurveId curve) {
    const int nid = static_cast<int>(curve_number(curve));
    EcGroupPtr group(EC_GROUP_new_by_curve_name(nid));
    // Ed25519 ends up here although it is in the table, because OpenSSL offers no EC_GROUP for it.
    // ec_curve_prime then reports EcCurveToEcGroup with this error nested inside.
    if (!group) {
        return std::unexpected(
            EcGroupFromNidError(EcGroupFromNidErrorKind::InvalidNid, core::payload(core::Nid{nid}, take_openssl_errors())));
    }
    platform::log(platform::LogLevel::trace, kEcCurveLogTarget, "Successfully converted Ec Curve to Ec Group.");
    return group;
}

std::expected<Bytes, EcPrimeError> ec_curve_prime(CurveId curve) {
    using K = EcPrimeErrorKind;
    BnPtr p(BN_new());
    BnPtr a(BN_new());
    BnPtr b(BN_new());
    if (!p || !a || !b) return std::unexpected(EcPrimeError(K::BigNumCreation, core::payload(take_openssl_errors())));
    auto group = ec_group_from_curve(curve);
    if (!group) return std::unexpected(EcPrimeError(K::EcCurveToEcGroup, core::payload(std::move(group.error()))));
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx) return std::unexpected(EcPrimeError(K::BigNumContextCreation, core::payload(take_openssl_errors())));
    // Fills p with the field prime and a and b with the curve's coefficients; only p is used
    // afterwards.
    if (EC_GROUP_get_curve(group->get(), p.get(), a.get(), b.get(), ctx.get()) < 1) {
        return std::unexpected(EcPrimeError(K::PrimeRetrieval, core::payload(take_openssl_errors())));
    }
    platform::log(platform::LogLevel::trace, kEcCurveLogTarget,
                  "Successfully retrieved the prime parameter from the ec curve.");
    // BN_bn2bin writes big-endian without leading zeros and exactly BN_num_bytes bytes, so the
    // buffer is sized from the number itself. Prime256v1 gives 32 bytes.
    Bytes out(static_cast<std::size_t>(BN_num_bytes(p.get())));
    BN_bn2bin(p.get(), out.data());
    return out;
}

}  // namespace velmora::encoding
