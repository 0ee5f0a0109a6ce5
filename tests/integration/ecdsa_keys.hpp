#pragma once
// EC keys for the signature tests, made directly in the simulated HSMs' stores, and the
// OpenSSL side the tests check the provider's results against.
//
//   auto pair = ecdsa_keys::ec_pair_on_both(cluster, NID_secp384r1, {}, {});
//   auto key = ecdsa_keys::persistent_key(cluster, pair.private_handle);
//   auto der = ecdsa_keys::openssl_sign(cluster.store(0).evp_pkey(pair.private_handle).get(), digest);

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "core/value_types.hpp"
#include "session/records/hsm_key.hpp"
#include "sim/object_store.hpp"
#include "sim/sim_cluster.hpp"

namespace velmora::integration::ecdsa_keys {

using Bytes = std::vector<std::uint8_t>;

struct DigestCase {
    core::DigestMechanism mechanism;
    std::size_t length;  // bytes
};
inline constexpr std::array<DigestCase, 5> kDigests{{
    {core::DigestMechanism::DigestSha1, 20},
    {core::DigestMechanism::DigestSha224, 28},
    {core::DigestMechanism::DigestSha256, 32},
    {core::DigestMechanism::DigestSha384, 48},
    {core::DigestMechanism::DigestSha512, 64},
}};

struct CurveCase {
    int nid;
    std::uint16_t prime;  // bytes
};
inline constexpr std::array<CurveCase, 3> kCurves{{
    {NID_X9_62_prime256v1, 32},
    {NID_secp384r1, 48},
    {NID_secp521r1, 66},
}};

// One pair, generated on node 0 and copied whole under the same handles to node 1, as a
// replicated key would be.
inline sim::KeyPairHandles ec_pair_on_both(sim::SimCluster& cluster, int nid, sim::Attributes pub,
                                           sim::Attributes priv) {
    auto pair = cluster.store(0).generate_ec_pair(nid, std::move(pub), std::move(priv));
    EXPECT_TRUE(pair.has_value());
    if (!pair) return {};
    if (&cluster.store(1) != &cluster.store(0)) {
        for (const std::uint64_t handle : {pair->public_handle, pair->private_handle}) {
            EXPECT_EQ(cluster.store(1).restore(*cluster.store(0).object(handle), cluster.store(0).evp_pkey(handle), {}),
                      handle);
        }
    }
    return *pair;
}

// A fresh Ed25519 key imported as both halves on node 0 and copied to node 1.
inline sim::KeyPairHandles ed25519_on_both(sim::SimCluster& cluster, sim::Attributes pub, sim::Attributes priv) {
    std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    EXPECT_NE(key, nullptr);
    const auto public_handle = cluster.store(0).import_key(key, sim::kClassPublicKey, std::move(pub));
    const auto private_handle = cluster.store(0).import_key(key, sim::kClassPrivateKey, std::move(priv));
    EXPECT_TRUE(public_handle.has_value() && private_handle.has_value());
    const sim::KeyPairHandles out{public_handle.value_or(0), private_handle.value_or(0)};
    if (&cluster.store(1) != &cluster.store(0)) {
        for (const std::uint64_t handle : {out.public_handle, out.private_handle}) {
            EXPECT_EQ(cluster.store(1).restore(*cluster.store(0).object(handle), key, {}), handle);
        }
    }
    return out;
}

// A token key known on nodes 0 and 1.
inline session::HsmKey persistent_key(sim::SimCluster& cluster, std::uint64_t handle) {
    auto key = std::make_shared<session::PersistentHsmKey>();
    key->hsm_handle = session::handle_to_bytes(handle);
    for (std::size_t node = 0; node < 2; ++node) key->available_nodes.insert(cluster.node_id(node));
    return session::HsmKey(key);
}

inline const EVP_MD* md_of(core::DigestMechanism mechanism) {
    switch (mechanism) {
        case core::DigestMechanism::DigestSha1: return EVP_sha1();
        case core::DigestMechanism::DigestSha224: return EVP_sha224();
        case core::DigestMechanism::DigestSha256: return EVP_sha256();
        case core::DigestMechanism::DigestSha384: return EVP_sha384();
        case core::DigestMechanism::DigestSha512: return EVP_sha512();
    }
    return nullptr;
}

inline Bytes digest_of(core::DigestMechanism mechanism, std::span<const std::uint8_t> message) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), out.data(), &length, md_of(mechanism), nullptr), 1);
    out.resize(length);
    return out;
}

// `bytes` cut into `count` pieces (the last takes the rest); an empty piece is still sent.
inline std::vector<Bytes> split(const Bytes& bytes, std::size_t count) {
    std::vector<Bytes> out;
    const std::size_t step = bytes.size() / count;
    for (std::size_t i = 0; i < count; ++i) {
        const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(i * step);
        const auto last = i + 1 == count ? bytes.end() : first + static_cast<std::ptrdiff_t>(step);
        out.emplace_back(first, last);
    }
    return out;
}

// OpenSSL's DER signature over the digest, unchanged.
inline Bytes openssl_sign(EVP_PKEY* key, std::span<const std::uint8_t> digest) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    Bytes out;
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
        ADD_FAILURE() << "OpenSSL could not sign";
        return out;
    }
    out.resize(length);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), out.data(), &length, digest.data(), digest.size()), 1);
    out.resize(length);
    return out;
}

// Whether OpenSSL accepts the DER signature over the digest.
inline bool openssl_verify(EVP_PKEY* key, std::span<const std::uint8_t> digest, std::span<const std::uint8_t> der) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

}  // namespace velmora::integration::ecdsa_keys
