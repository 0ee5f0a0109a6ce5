#pragma once
// What the key wrap and unwrap session tests share: two simulated HSMs with the crypto user
// logged in, AES keys on both, the commands the HSMs received, and an RSA key's signature
// made through the session and checked with OpenSSL.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ecdsa_keys.hpp"
#include "session/binding/brelton_session.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"

namespace velmora::integration::key_wrap_fixture {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kWrapOpcode = 0xE1;
inline constexpr std::uint16_t kUnwrapOpcode = 0xE2;

// The key's PKCS#1 v1.5 signature of the message's SHA-256, made through the session.
inline boost::asio::awaitable<std::optional<Bytes>> sign_sha256(std::shared_ptr<session::BreltonSession> s,
                                                                session::HsmKey key, Bytes message) {
    auto streams = co_await s->rsa_pkcs_sign(std::move(key), session::DigestKind::DigestSha256, std::nullopt);
    if (!streams) co_return std::nullopt;
    EXPECT_TRUE(streams->data_sender.send(std::move(message)).has_value());
    { auto ended = std::move(streams->data_sender); }
    auto result = co_await streams->result_receiver.recv();
    if (!result || !*result) co_return std::nullopt;
    co_return std::move(**result);
}

// OpenSSL verifies the signature of the message's SHA-256 with the key's public half.
inline void expect_openssl_verifies_sha256(EVP_PKEY* key, const Bytes& message, const Bytes& signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()), 1);
}

class KeyWrapSuite : public sim::testing::SimSessionSuite {
protected:
    void SetUp() override {
        SimSessionSuite::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}));
        log_in(codec::UserType::QX_CRYPTO_USER);
    }
    session::HsmKey key(std::uint64_t handle) { return ecdsa_keys::persistent_key(*cluster_, handle); }
    // An AES key on both nodes under one handle, as a replicated key.
    std::uint64_t aes_on_both(const Bytes& value, bool extractable) {
        sim::Attributes attrs{{sim::attr::kExtractable, std::uint64_t{extractable ? 1u : 0u}}};
        const auto h = cluster_->store(0).import_secret(sim::kKeyTypeAes, value, attrs);
        EXPECT_TRUE(h.has_value());
        EXPECT_EQ(cluster_->store(1).restore(*cluster_->store(0).object(*h), nullptr, value), *h);
        return *h;
    }
    // How many commands with `opcode` the two HSMs received.
    std::size_t received(std::uint16_t opcode) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            for (const auto& h : cluster_->hsm(i).received_headers()) n += h.opcode == opcode ? 1 : 0;
        }
        return n;
    }
    std::size_t objects() { return cluster_->store(0).size() + cluster_->store(1).size(); }
};

}  // namespace velmora::integration::key_wrap_fixture
