// One HSM's hash of one key, asked of each of two simulated HSMs: equal copies of a key
// give the SHA-256 OpenSSL computes over the key's material on both, a copy that differs
// gives another hash, and what is refused before anything reaches an HSM.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include "ecdsa_keys.hpp"
#include "session/keys/single_key_hash.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace single_key_hash_test {

using Bytes = std::vector<std::uint8_t>;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

// A key this host holds by itself, never on an HSM.
struct HostOnlyKey final : session::ProviderKey {};

Bytes public_key_der(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    EXPECT_GT(length, 0);
    Bytes out(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return out;
}

std::string shape(const session::KeyHashResult& r) {
    if (r) return "ok";
    return test_support::error_shape<core::KeyUsageError, core::DeviceError, core::ProviderError>(r.error());
}

class SingleKeyHashTest : public sim::testing::SimSessionSuite {
protected:
    void SetUp() override {
        SimSessionSuite::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}));
    }
    session::KeyHashResult hash_on(std::size_t node, const session::ProviderKey& key) {
        const auto session_handle = members_[node]->get_session_handle();
        EXPECT_TRUE(session_handle.has_value());
        return rt_.run(session::get_single_key_hash(key, members_[node], session_handle.value_or(0)), kLongWait);
    }
    static Bytes bytes_of(const session::KeyHash& hash) { return Bytes(hash.begin(), hash.end()); }
};

TEST_F(SingleKeyHashTest, EachHsmHashesItsCopyOfTheKey) {
    const Bytes value(32, 0x3C);
    const auto aes = cluster_->store(0).import_secret(sim::kKeyTypeAes, value, {}).value();
    ASSERT_TRUE(cluster_->copy_to_every_node(0, aes));
    const auto pair = ecdsa_keys::ec_pair_on_both(*cluster_, NID_X9_62_prime256v1, {}, {});
    const Bytes ec_public = public_key_der(cluster_->store(0).evp_pkey(pair.private_handle).get());

    const struct {
        const char* name;
        std::uint64_t handle;
        Bytes material;  // what the hash is taken over
    } cases[] = {
        {"secret key", aes, value},
        {"private half of an EC pair", pair.private_handle, ec_public},
        {"public half of an EC pair", pair.public_handle, ec_public},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = ecdsa_keys::persistent_key(*cluster_, c.handle);
        for (std::size_t node : {0u, 1u}) {
            const auto hash = hash_on(node, key);
            ASSERT_TRUE(hash.has_value()) << node << ": " << hash.error().display();
            EXPECT_EQ(bytes_of(*hash), ecdsa_keys::digest_of(core::DigestMechanism::DigestSha256, c.material)) << node;
        }
    }

    // Node 1's copy of the secret key replaced by another value under the same handle.
    const auto object = cluster_->store(1).object(aes);
    ASSERT_TRUE(object.has_value());
    ASSERT_TRUE(cluster_->store(1).destroy(aes));
    const Bytes other(32, 0x3D);
    ASSERT_EQ(cluster_->store(1).restore(*object, nullptr, other), aes);
    const auto key = ecdsa_keys::persistent_key(*cluster_, aes);
    const auto first = hash_on(0, key);
    const auto second = hash_on(1, key);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(*first, *second);
    EXPECT_EQ(bytes_of(*second), ecdsa_keys::digest_of(core::DigestMechanism::DigestSha256, other));
}

TEST_F(SingleKeyHashTest, KeysTheHsmsCannotHash) {
    const HostOnlyKey host_only;
    const auto missing = ecdsa_keys::persistent_key(*cluster_, 0x7777);
    const struct {
        const char* name;
        const session::ProviderKey* key;
        std::string shape;
        bool sent;
    } cases[] = {
        {"a key no HSM holds", &missing, "KeyUsage/KeyNotFound", true},
        {"a key held on this host only", &host_only, "KeyUsage/UnsupportedKeyType", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t node : {0u, 1u}) {
            logs_.clear();
            EXPECT_EQ(shape(hash_on(node, *c.key)), c.shape) << node;
            // An answer is read only after a request went out.
            const std::size_t expected = c.sent ? 1 : 0;
            EXPECT_EQ(logs_.count(spdlog::level::trace, "Created get single key hash request"), expected) << node;
            EXPECT_EQ(logs_.count(spdlog::level::trace, "Processing get single key hash response"), expected) << node;
        }
    }
}

}  // namespace single_key_hash_test
}  // namespace velmora::integration
