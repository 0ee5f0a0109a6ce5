/*
 * Builds OpenSSL keys from bare numbers: RSA from modulus and exponents, elliptic-curve and
 * Ed25519 public keys from their encoded point. The parts are collected in a parameter builder and
 * turned into a key by one shared helper. A private RSA key first has its primes recovered from n,
 * e and d, so that the CRT values can be supplied too. Failures come back as a null pointer, which
 * callers must check.
 */
#include "sim/handlers_imported_keys.hpp"

#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

namespace velmora::sim {

namespace {

// The selection tells OpenSSL whether to import a public key or a whole key pair. The builder
// stays the caller's to free; the parameters and context made here are freed on success and
// failure alike, as their free functions accept null.
std::shared_ptr<EVP_PKEY> imported_from_params(const char* type, OSSL_PARAM_BLD* bld, int selection) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    const bool ok = params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
                    EVP_PKEY_fromdata(ctx, &key, selection, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    if (!ok) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// p and q of n from e and d (the usual square-root-of-one search), so that a key imported
// without its CRT components is whole, as every other stored key is.
bool factor_modulus(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, BIGNUM* p, BIGNUM* q, BN_CTX* ctx) {
    // These temporaries belong to the caller's BN_CTX frame and are released by its BN_CTX_end.
    // Once one BN_CTX_get fails the later ones do too, so testing the last, g, covers them all.
    BIGNUM* k = BN_CTX_get(ctx);
    BIGNUM* t = BN_CTX_get(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    BIGNUM* y = BN_CTX_get(ctx);
    BIGNUM* n1 = BN_CTX_get(ctx);
    BIGNUM* g = BN_CTX_get(ctx);
    // A zero k (e and d both 1) must be refused here, since halving zero in the loop below would
    // never reach an odd number.
    if (g == nullptr || BN_mul(k, e, d, ctx) != 1 || BN_sub_word(k, 1) != 1 || BN_copy(t, k) == nullptr ||
        BN_copy(n1, n) == nullptr || BN_sub_word(n1, 1) != 1 || BN_is_zero(k)) {
        return false;
    }
    int s = 0;
    while (!BN_is_odd(t)) {
        if (BN_rshift1(t, t) != 1) return false;
        ++s;
    }
    // Writes e*d - 1 as t * 2^s and squares base^t up to s times, looking for a root of one other
    // than 1 and n - 1. For n = 33, e = 3, d = 7: k = 20, t = 5, s = 2. Base 2 gives 32, which is
    // n - 1 and no use; base 5 gives 23, whose square is 1, and gcd(22, 33) = 11 yields p = 11, q
    // = 3.
    for (unsigned long base = 2; base < 200; ++base) {
        if (BN_set_word(g, base) != 1 || BN_mod_exp(x, g, t, n, ctx) != 1) return false;
        for (int i = 0; i < s; ++i) {
            if (BN_mod_sqr(y, x, n, ctx) != 1) return false;
            if (BN_is_one(y) && !BN_is_one(x) && BN_cmp(x, n1) != 0) {
                if (BN_sub_word(x, 1) != 1 || BN_gcd(p, x, n, ctx) != 1 || BN_div(q, nullptr, n, p, ctx) != 1) return false;
                return !BN_is_one(p) && !BN_is_one(q);
            }
            if (BN_copy(x, y) == nullptr) return false;
        }
    }
    return false;
}

std::shared_ptr<EVP_PKEY> imported_rsa_with_crt(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d) {
    BN_CTX* ctx = BN_CTX_new();
    if (ctx == nullptr) return nullptr;
    BN_CTX_start(ctx);
    BIGNUM* p = BN_CTX_get(ctx);
    BIGNUM* q = BN_CTX_get(ctx);
    BIGNUM* pm1 = BN_CTX_get(ctx);
    BIGNUM* qm1 = BN_CTX_get(ctx);
    BIGNUM* dp = BN_CTX_get(ctx);
    BIGNUM* dq = BN_CTX_get(ctx);
    BIGNUM* qinv = BN_CTX_get(ctx);
    std::shared_ptr<EVP_PKEY> key;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // qinv was fetched last, so it stands for all the temporaries. With p = 11, q = 3 and d = 7,
    // dp is 7 mod 10 = 7, dq is 7 mod 2 = 1 and qinv is 4, as 3 * 4 = 1 mod 11. Which prime is
    // larger does not matter, but the coefficient must stay the inverse of FACTOR2 modulo FACTOR1.
    if (qinv != nullptr && bld != nullptr && factor_modulus(n, e, d, p, q, ctx) && BN_copy(pm1, p) != nullptr &&
        BN_sub_word(pm1, 1) == 1 && BN_copy(qm1, q) != nullptr && BN_sub_word(qm1, 1) == 1 &&
        BN_mod(dp, d, pm1, ctx) == 1 && BN_mod(dq, d, qm1, ctx) == 1 && BN_mod_inverse(qinv, q, p, ctx) != nullptr &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv) == 1) {
        key = imported_from_params("RSA", bld, EVP_PKEY_KEYPAIR);
    }
    // The builder refers to numbers owned by ctx, so both are released only after the key has been
    // built.
    OSSL_PARAM_BLD_free(bld);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return key;
}

}  // namespace

// Reads n and d as big-endian bytes; an empty d asks for a public key.
std::shared_ptr<EVP_PKEY> rsa_key_from_parts(std::span<const std::uint8_t> n, std::uint64_t e,
                                             std::span<const std::uint8_t> d) {
    BIGNUM* bn_n = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* bn_e = BN_new();
    BIGNUM* bn_d = d.empty() ? nullptr : BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::shared_ptr<EVP_PKEY> key;
    // A non-empty d that failed to convert must stop here, or its null bn_d would pass for a
    // public-key request.
    if (bn_n != nullptr && bn_e != nullptr && bld != nullptr && BN_set_word(bn_e, e) == 1 && (d.empty() || bn_d != nullptr) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1 &&
        (bn_d == nullptr || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, bn_d) == 1)) {
        key = bn_d == nullptr ? imported_from_params("RSA", bld, EVP_PKEY_PUBLIC_KEY) : imported_rsa_with_crt(bn_n, bn_e, bn_d);
    }
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn_n);
    BN_free(bn_e);
    // Wipes the private exponent before freeing it; null is accepted for public keys.
    BN_clear_free(bn_d);
    return key;
}

std::shared_ptr<EVP_PKEY> ec_public_key_from_point(int nid, std::span<const std::uint8_t> point) {
    // Ed25519 keys are raw bytes without a named EC group, so they take their own OpenSSL call.
    if (nid == NID_ED25519) {
        EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, point.data(), point.size());
        return key != nullptr ? std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free) : nullptr;
    }
    const char* group = OBJ_nid2sn(nid);
    if (group == nullptr) return nullptr;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::shared_ptr<EVP_PKEY> key;
    // The length 0 lets OpenSSL measure the group name itself. Both strings are kept by reference,
    // so the point's bytes must stay valid until the helper has built the parameters.
    if (bld != nullptr && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1) {
        key = imported_from_params("EC", bld, EVP_PKEY_PUBLIC_KEY);
    }
    OSSL_PARAM_BLD_free(bld);
    return key;
}

}  // namespace velmora::sim
