/*
 * Builds the DER DigestInfo for an RSA PKCS#1 v1.5 signature by filling an OpenSSL X509_SIG and
 * serialising it. A constant table indexed by the selector supplies the digest's name, NID and
 * length. The key-aware function checks the digest length first, then calls the general encoder,
 * and last compares the encoded size with the modulus. Failures come back as error values, with an
 * encoder error nested inside the key-aware one.
 */
#include "encoding/digest_info.hpp"

#include <array>
#include <climits>

#include <openssl/objects.h>

#include "core/error_payload.hpp"
#include "encoding/openssl_handles.hpp"
#include "platform/log.hpp"

namespace velmora::encoding {

namespace {

constexpr std::string_view kDigestInfoLogTarget = "velmora_encoding::digest_info";

void trace_info(std::string_view text) { platform::log(platform::LogLevel::trace, kDigestInfoLogTarget, "{}", text); }

struct DigestRow {
    std::string_view name;
    int nid;
    std::size_t length;
};

// Rows must stay in the order of DigestSelector, because the enumerator's value is the index.
// Lengths are in bytes.
constexpr std::array<DigestRow, 5> kDigests = {{
    {"Sha1", NID_sha1, 20},
    {"Sha224", NID_sha224, 28},
    {"Sha256", NID_sha256, 32},
    {"Sha384", NID_sha384, 48},
    {"Sha512", NID_sha512, 64},
}};

// The index is not range-checked, so d must be one of the declared enumerators.
const DigestRow& digest_row(DigestSelector d) noexcept { return kDigests[static_cast<std::size_t>(d)]; }

// Room the i2d output is given beyond the digest itself.
constexpr std::size_t kStructureRoom = 512;
// 0x00 0x01, at least eight 0xFF bytes, 0x00.
constexpr std::size_t kPkcs1PaddingMin = 11;

}  // namespace

std::string_view name_of(DigestSelector d) noexcept { return digest_row(d).name; }
int digest_nid(DigestSelector d) noexcept { return digest_row(d).nid; }
std::size_t digest_length(DigestSelector d) noexcept { return digest_row(d).length; }

std::expected<Bytes, X509SignatureError> encode_pkcs1_v15_digest_info(std::span<const std::uint8_t> digest,
                                                                     DigestSelector selector) {
    using E = X509SignatureError;
    using K = X509SignatureErrorKind;
    // ASN1_STRING_set takes its length as an int, so a longer digest is rejected before the cast
    // further down could change its value.
    if (digest.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(E(K::BufferTooLarge, core::payload(digest.size())));
    }
    // For a built-in NID this is an entry of OpenSSL's static object table, so the early returns
    // below have nothing to free.
    ASN1_OBJECT* oid = OBJ_nid2obj(digest_nid(selector));
    if (oid == nullptr) {
        return std::unexpected(
            E(K::X509AlgorithmUpdateFailed, core::payload(X509AlgorithmError(X509AlgorithmErrorKind::GetObject))));
    }
    trace_info("Created algorithm OID object from digest mechanism.");
    X509SigPtr sig(X509_SIG_new());
    if (!sig) return std::unexpected(E(K::Initialization, core::payload(take_openssl_errors())));
    trace_info("Initialized X509Signature object.");
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* value = nullptr;
    // Both pointers refer to parts inside sig, which keeps ownership of them; they must not be
    // freed separately or used after sig is gone.
    X509_SIG_getm(sig.get(), &alg, &value);
    if (alg == nullptr) return std::unexpected(E(K::AlgorithmNotInitialized));
    // The parameter is an explicit NULL, as the hash algorithms of PKCS#1 require.
    if (X509_ALGOR_set0(alg, oid, V_ASN1_NULL, nullptr) < 1) {
        return std::unexpected(E(K::X509AlgorithmUpdateFailed,
                                 core::payload(X509AlgorithmError(X509AlgorithmErrorKind::SetObjectAndType,
                                                                  core::payload(take_openssl_errors())))));
    }
    trace_info("Successfully set the OID and type in X509 signature object.");
    if (value == nullptr) return std::unexpected(E(K::OctetStringNotInitialized));
    // OpenSSL copies the bytes, so the structure does not depend on the caller's digest buffer
    // afterwards.
    if (ASN1_STRING_set(value, digest.data(), static_cast<int>(digest.size())) < 1) {
        return std::unexpected(E(K::Asn1StringUpdateFailed,
                                 core::payload(SetDigestValueError(SetDigestValueErrorKind::SetDigestValue,
                                                                   core::payload(take_openssl_errors())))));
    }
    trace_info("Successfully set the digest value in X509 signature object.");
    const std::size_t capacity = digest.size() + kStructureRoom;
    // With a null output pointer i2d only computes the encoded length, which lets the size be
    // checked before anything is allocated.
    const int len = i2d_X509_SIG(sig.get(), nullptr);
    if (len < 0) return std::unexpected(E(K::DerConversion, core::payload(take_openssl_errors())));
    if (static_cast<std::size_t>(len) > capacity) {
        return std::unexpected(E(K::DerEncodingLengthLargerThanExpected, core::payload(len, capacity)));
    }
    Bytes out(static_cast<std::size_t>(len));
    // i2d advances the pointer it is given past the bytes it writes, so it gets a separate
    // variable. A second length different from the first is treated as a failed conversion.
    unsigned char* p = out.data();
    if (i2d_X509_SIG(sig.get(), &p) != len) return std::unexpected(E(K::DerConversion, core::payload(take_openssl_errors())));
    trace_info("Successfully converted the X509 Signature structure to DER encoding.");
    return out;
}

std::expected<Bytes, Pkcs1DigestInfoError> pkcs1_v15_digest_info_for_key(std::span<const std::uint8_t> digest,
                                                                        DigestSelector selector,
                                                                        std::size_t modulus_length) {
    using E = Pkcs1DigestInfoError;
    using K = Pkcs1DigestInfoErrorKind;
    // The encoder accepts digests of other lengths, so the match is enforced here: 20 bytes given
    // with Sha256 fail with the pair 20 and 32.
    if (digest.size() != digest_length(selector)) {
        return std::unexpected(E(K::DigestLength, core::payload(digest.size(), digest_length(selector))));
    }
    auto info = encode_pkcs1_v15_digest_info(digest, selector);
    if (!info) return std::unexpected(E(K::Encoding, core::payload(std::move(info.error()))));
    // A Sha256 DigestInfo takes 19 + 32 = 51 bytes and so needs a modulus of at least 62. A Sha512
    // one takes 83 and needs 94, so a 64-byte modulus is refused.
    if (info->size() + kPkcs1PaddingMin > modulus_length) {
        return std::unexpected(E(K::TooLargeForModulus, core::payload(info->size(), modulus_length)));
    }
    return std::move(*info);
}

}  // namespace velmora::encoding
