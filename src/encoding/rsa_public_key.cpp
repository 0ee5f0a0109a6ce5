/*
 * Turns a PEM public key into its RSA modulus and exponent, and copies caller bytes into
 * fixed-size hash and signature arrays. Key text passes through a memory BIO, a PEM block scan, a
 * DER parse and a key type check before the two numbers are read out. Failures on that path carry
 * the OpenSSL error queue, which is cleared at the start. The two array converters share no state
 * with it and test nothing but the length.
 */
#include "encoding/rsa_public_key.hpp"

#include <algorithm>
#include <climits>

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include "core/error_payload.hpp"
#include "encoding/openssl_handles.hpp"

namespace velmora::encoding {

namespace {

std::expected<Bytes, RsaPublicKeyComponentsError> component(const EVP_PKEY* key, const char* param,
                                                           std::string_view name) {
    using E = RsaPublicKeyComponentsError;
    // Must start null: OpenSSL then allocates the number, and the caller owns it from here on.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) {
        return std::unexpected(E(E::Kind::PemRead, core::payload(take_openssl_errors())));
    }
    const BnPtr value(raw);
    // Zero has a byte count of 0, so a zero component gives an empty vector and is refused below.
    Bytes out(static_cast<std::size_t>(BN_num_bytes(value.get())));
    BN_bn2bin(value.get(), out.data());
    if (out.empty()) return std::unexpected(E(E::Kind::EmptyComponent, core::payload(name)));
    return out;
}

}  // namespace

std::expected<RsaPublicKeyComponents, RsaPublicKeyComponentsError> rsa_public_key_components(std::string_view pem) {
    using E = RsaPublicKeyComponentsError;
    ERR_clear_error();
    // The BIO takes its length as an int, and a negative one would make it call strlen on text
    // that need not end in a null byte.
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(E(E::Kind::PemRead, core::payload(take_openssl_errors())));
    }
    MemBioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // The block is read by its own name: OpenSSL's key readers take any public key
    // block, the PKCS#1 one included. Blocks of other names before it are passed over.
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    bool spki = false;
    // Each successful read allocates all three buffers, so a block that is passed over is freed
    // before the next read. A null BIO or the end of the text leaves spki false.
    while (bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
        spki = std::string_view(name) == PEM_STRING_PUBLIC;
        if (spki) break;
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        // Without this reset, the frees after the loop would release the last skipped block twice.
        name = header = nullptr;
        data = nullptr;
    }
    // The parser advances p, while data keeps the address to be freed. Ending exactly at data +
    // len proves that no bytes follow the key inside the block.
    const unsigned char* p = data;
    PkeyPtr key(spki ? d2i_PUBKEY(nullptr, &p, len) : nullptr);
    const bool whole = key && p == data + len;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // An EC key parses just as well and is stopped here; testing whole first keeps a null key out
    // of the type query.
    if (!whole || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
        return std::unexpected(E(E::Kind::PemRead, core::payload(take_openssl_errors())));
    }
    // When both components are bad, the exponent's error is the one returned.
    auto e = component(key.get(), OSSL_PKEY_PARAM_RSA_E, "PublicExponent (e)");
    if (!e) return std::unexpected(std::move(e.error()));
    auto n = component(key.get(), OSSL_PKEY_PARAM_RSA_N, "Modulus (n)");
    if (!n) return std::unexpected(std::move(n.error()));
    return RsaPublicKeyComponents{std::move(*n), std::move(*e)};
}

std::expected<TokenHash, InvalidHashLength> token_hash_from_bytes(std::span<const std::uint8_t> bytes) {
    // Must come before the copy, which does not check the room in the array: 33 bytes would run
    // past its end.
    if (bytes.size() != kTokenHashLength) {
        return std::unexpected(
            InvalidHashLength(InvalidHashLengthKind::InvalidHashLength, core::payload(bytes.size(), kTokenHashLength)));
    }
    TokenHash out{};
    std::ranges::copy(bytes, out.begin());
    return out;
}

std::expected<TokenSignature, InvalidSignatureLength> token_signature_from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kTokenSignatureLength) {
        return std::unexpected(InvalidSignatureLength(InvalidSignatureLengthKind::InvalidSignatureLength,
                                                      core::payload(bytes.size(), kTokenSignatureLength)));
    }
    TokenSignature out{};
    std::ranges::copy(bytes, out.begin());
    return out;
}

}  // namespace velmora::encoding
