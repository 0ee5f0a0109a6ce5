#pragma once
// What the RSA-PSS session tests share: two simulated HSMs with the crypto user logged in,
// RSA pairs made from OpenSSL's keys on both, the operations the HSMs ran, and every hash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ecdsa_keys.hpp"
#include "rsa_keys.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_streams.hpp"
#include "sim/handlers_asym.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"

namespace velmora::integration::rsa_pss_fixture {

inline constexpr session::PssHash kHashes[] = {session::PssHash::Sha1, session::PssHash::Sha224,
                                               session::PssHash::Sha256, session::PssHash::Sha384,
                                               session::PssHash::Sha512};

inline session::DigestKind digest_kind_of(session::PssHash hash) {
    return static_cast<session::DigestKind>(static_cast<std::uint8_t>(hash));
}

class RsaPssSuite : public sim::testing::SimSessionSuite {
protected:
    void SetUp() override {
        SimSessionSuite::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}));
        log_in(codec::UserType::QX_CRYPTO_USER);
    }
    session::HsmKey private_key_of(unsigned bits) {
        const auto handles = rsa_keys::rsa_pair_on_both(*cluster_, rsa_keys::rsa_key(bits), {}, {});
        return ecdsa_keys::persistent_key(*cluster_, handles.private_handle);
    }
    session::HsmKey public_key_of(unsigned bits, sim::Attributes pub = {}) {
        const auto handles = rsa_keys::rsa_pair_on_both(*cluster_, rsa_keys::rsa_key(bits), std::move(pub), {});
        return ecdsa_keys::persistent_key(*cluster_, handles.public_handle);
    }
    // How many times the two HSMs ran the operation.
    std::size_t count_ops(const std::string& op) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            for (const auto& o : cluster_->asym(i).operations()) n += o == op ? 1 : 0;
        }
        return n;
    }
};

}  // namespace velmora::integration::rsa_pss_fixture
