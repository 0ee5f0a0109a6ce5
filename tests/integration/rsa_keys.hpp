#pragma once
// RSA keys for the PKCS#1 v1.5 tests, one per size for the whole test program, and the
// OpenSSL side the tests check the provider's results against.
//
//   auto key = rsa_keys::rsa_key(3072);
//   auto pair = rsa_keys::rsa_pair_on_both(cluster, key, {}, {});
//   auto ct = rsa_keys::openssl_pkcs1(key.get(), rsa_keys::Pkcs1Op::Encrypt, message);

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "sim/object_store.hpp"
#include "sim/sim_cluster.hpp"

namespace velmora::integration::rsa_keys {

using Bytes = std::vector<std::uint8_t>;

// The private key's PKCS#8 encoding, as a caller brings it to a wrap or an unwrap.
inline Bytes pkcs8_of(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    const int len = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    Bytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

// The key of `bits`, generated on first use and shared by every test after: generation is
// the slow part, above all under the sanitizers. Null when OpenSSL cannot make it.
inline std::shared_ptr<EVP_PKEY> rsa_key(unsigned bits) {
    struct Cache {
        std::mutex mutex;
        std::map<unsigned, std::shared_ptr<EVP_PKEY>> keys;
    };
    // Never destroyed: freeing keys after OpenSSL's own exit clean-up is not safe.
    static Cache* const cache = new Cache;
    const std::lock_guard lock(cache->mutex);
    auto& key = cache->keys[bits];
    if (!key) key = std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(bits), EVP_PKEY_free);
    return key;
}

// Both halves of `key` imported on node 0 and copied to node 1 under the same handles, as a
// replicated pair would be.
inline sim::KeyPairHandles rsa_pair_on_both(sim::SimCluster& cluster, const std::shared_ptr<EVP_PKEY>& key,
                                            sim::Attributes pub, sim::Attributes priv) {
    const auto public_handle = cluster.store(0).import_key(key, sim::kClassPublicKey, std::move(pub));
    const auto private_handle = cluster.store(0).import_key(key, sim::kClassPrivateKey, std::move(priv));
    EXPECT_TRUE(public_handle.has_value() && private_handle.has_value());
    const sim::KeyPairHandles out{public_handle.value_or(0), private_handle.value_or(0)};
    for (const std::uint64_t handle : {out.public_handle, out.private_handle}) {
        EXPECT_EQ(cluster.store(1).restore(*cluster.store(0).object(handle), key, {}), handle);
    }
    return out;
}

enum class Pkcs1Op { Encrypt, Decrypt, Sign, VerifyRecover };

// OpenSSL with PKCS#1 v1.5 padding and no digest; nothing when it refuses.
inline std::optional<Bytes> openssl_pkcs1(EVP_PKEY* key, Pkcs1Op op, std::span<const std::uint8_t> in) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (!ctx) return std::nullopt;
    int init = 0;
    switch (op) {
        case Pkcs1Op::Encrypt: init = EVP_PKEY_encrypt_init(ctx.get()); break;
        case Pkcs1Op::Decrypt: init = EVP_PKEY_decrypt_init(ctx.get()); break;
        case Pkcs1Op::Sign: init = EVP_PKEY_sign_init(ctx.get()); break;
        case Pkcs1Op::VerifyRecover: init = EVP_PKEY_verify_recover_init(ctx.get()); break;
    }
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return std::nullopt;
    const auto run = [&](unsigned char* out, std::size_t* length) {
        switch (op) {
            case Pkcs1Op::Encrypt: return EVP_PKEY_encrypt(ctx.get(), out, length, in.data(), in.size());
            case Pkcs1Op::Decrypt: return EVP_PKEY_decrypt(ctx.get(), out, length, in.data(), in.size());
            case Pkcs1Op::Sign: return EVP_PKEY_sign(ctx.get(), out, length, in.data(), in.size());
            case Pkcs1Op::VerifyRecover: return EVP_PKEY_verify_recover(ctx.get(), out, length, in.data(), in.size());
        }
        return 0;
    };
    std::size_t length = 0;
    if (run(nullptr, &length) != 1) return std::nullopt;
    Bytes out(length);
    if (run(out.data(), &length) != 1) return std::nullopt;
    out.resize(length);
    return out;
}

}  // namespace velmora::integration::rsa_keys
