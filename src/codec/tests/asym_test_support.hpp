#pragma once
// Helpers of the asymmetric command tests: answers with a status and payload, the wire
// view of a made request, and OpenSSL keys for the independent checks.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/evp.h>

#include "codec/tests/answer_support.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/requests/tests/asym_request_view.hpp"

namespace velmora::codec::testing {

using marshaling::Bytes;
using namespace marshaling::testing;


inline Bytes payload_of(const marshaling::HsmRequest& r) { return Bytes(r.payload().begin(), r.payload().end()); }

inline void expect_made(const marshaling::HsmRequest& r, const Expected& e) {
    expect_request(r.header(), payload_of(r), e);
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A fresh key: "EC" with a group name, "RSA" with bits, or "ED25519".
inline Pkey generate_key(const char* type, const char* group = nullptr, unsigned bits = 0) {
    EVP_PKEY* k = nullptr;
    if (group != nullptr) {
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, type, group);
    } else if (bits != 0) {
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, type, static_cast<size_t>(bits));
    } else {
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    }
    return Pkey(k);
}

// OpenSSL's own signature over `message` (digest name or nullptr for Ed25519).
inline Bytes openssl_sign(EVP_PKEY* key, const char* digest, const Bytes& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = 0;
    if (EVP_DigestSignInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) != 1) return {};
    if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) return {};
    Bytes out(len);
    if (EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()) != 1) return {};
    out.resize(len);
    return out;
}

inline bool openssl_verify(EVP_PKEY* key, const char* digest, const Bytes& message, const Bytes& signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace velmora::codec::testing
