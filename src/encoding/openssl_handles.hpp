#pragma once
// Owners of the OpenSSL objects the encodings create, and the thread's OpenSSL error
// queue taken as an error payload.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "core/error_payload.hpp"

namespace velmora::encoding {

template <class T, void (*Free)(T*)>
struct OpensslFree {
    void operator()(T* p) const noexcept { Free(p); }
};

using BnPtr = std::unique_ptr<BIGNUM, OpensslFree<BIGNUM, BN_free>>;
// A private number: made with BN_secure_new (secure_bn_from_bytes) and wiped when freed.
using SecretBnPtr = std::unique_ptr<BIGNUM, OpensslFree<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, OpensslFree<BN_CTX, BN_CTX_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, OpensslFree<EC_GROUP, EC_GROUP_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, OpensslFree<EC_POINT, EC_POINT_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, OpensslFree<ECDSA_SIG, ECDSA_SIG_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpensslFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MemBioPtr = std::unique_ptr<BIO, OpensslFree<BIO, BIO_free_all>>;
using OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, OpensslFree<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, OpensslFree<X509_SIG, X509_SIG_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, OpensslFree<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
// OSSL_PARAM_free wipes the block of the secure numbers a builder was given (BN_secure_new),
// and only that block: private numbers go in as SecretBnPtr.
using ParamsPtr = std::unique_ptr<OSSL_PARAM, OpensslFree<OSSL_PARAM, OSSL_PARAM_free>>;

// A big-endian private number as a secure BIGNUM; null on failure.
[[nodiscard]] inline SecretBnPtr secure_bn_from_bytes(std::span<const std::uint8_t> bytes) {
    SecretBnPtr n(BN_secure_new());
    if (!n || BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), n.get()) == nullptr) return nullptr;
    return n;
}

// Empties the queue, oldest entry first.
[[nodiscard]] inline core::OpensslErrorStack take_openssl_errors() {
    core::OpensslErrorStack stack;
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> buf{};
        ERR_error_string_n(code, buf.data(), buf.size());
        stack.entries.emplace_back(buf.data());
    }
    return stack;
}

}  // namespace velmora::encoding
