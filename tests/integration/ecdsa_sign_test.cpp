// ECDSA signing on two simulated HSMs: every curve with every digest, the digest sent as
// it stands or hashed on the host, in one piece or several; every signature is checked by
// OpenSSL in its raw and DER forms. Keys and digests the HSMs must not sign with are
// refused before any sign request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "codec/ecdsa_commands.hpp"
#include "ecdsa_keys.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/ec/ecdsa_sign.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "sim/handlers_asym.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace ecdsa_sign_test {

using boost::asio::awaitable;
using ecdsa_keys::Bytes;
using ecdsa_keys::split;

// Limit on the wait for each coroutine the tests run, so a stream that gives no result fails the
// test instead of hanging it.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// Set to 0 on a private key below to make one that is refused for signing.
constexpr std::uint32_t kAttrSign = 0x108;

// Turns an error into the short text the expectations compare with, such as
// "Mechanism/MechanismInvalid". It is a template so that one helper serves both the set-up error
// and the error that comes through the result stream.
template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::MechanismError, core::AuthenticationError>(e);
}

// Outcome of one sign attempt, kept apart by stage. When set-up fails, `setup` holds the error and
// `result` stays empty; when set-up works, `setup` is "ok" and `result` tells how the stream
// ended. `signature` is filled only when both are "ok".
struct Signed {
    std::string setup = "ok";
    std::string result;
    std::optional<codec::Ark1EcdsaSignature> signature;
};

// Sets a sign up, sends `pieces`, ends the input and takes the one result.
awaitable<Signed> sign(std::shared_ptr<session::BreltonSession> s, session::HsmKey key,
                       std::optional<core::DigestMechanism> mechanism, std::vector<Bytes> pieces) {
    // Made once and moved into whichever of the two set-up calls runs, so it must not be used
    // after the branch.
    auto steps = session::session_quorum_steps(s);
    // Starts as an error because the variable must hold something before the branch; both arms
    // overwrite it.
    std::expected<session::EcdsaSignStreams, session::EcdsaSignSetupError> streams = std::unexpected(
        core::to_operation_error<session::EcdsaSignSetupError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
    // With a mechanism the pieces are the message and the provider hashes them; without one they
    // are the digest itself.
    if (mechanism) {
        streams = co_await session::ecdsa_sign_with_digest(s, key, *mechanism, std::nullopt, std::move(steps));
    } else {
        streams = co_await session::ecdsa_sign_with_no_digest(s, key, std::nullopt, std::move(steps));
    }
    // Leaves before any piece is sent, which is why keys refused at set-up are expected with an
    // empty `result`.
    if (!streams) co_return Signed{shape_of(streams.error()), "", std::nullopt};
    // Each send is expected to succeed even when signing is refused later, as for a weak digest;
    // that refusal shows only in the result.
    for (auto& piece : pieces) EXPECT_TRUE(streams->data_sender.send(std::move(piece)).has_value());
    { auto ended = std::move(streams->data_sender); }
    // Must follow the destruction of the sender: while it is open more input could still come, and
    // this wait could last until the time limit.
    auto result = co_await streams->result_receiver.recv();
    // Two layers are unwrapped here: an empty outer value means the stream closed without an
    // answer, while an inner error is the signer's own refusal.
    if (!result) co_return Signed{"ok", "no result", std::nullopt};
    if (!*result) co_return Signed{"ok", shape_of(result->error()), std::nullopt};
    co_return Signed{"ok", "ok", std::move(**result)};
}

// The raw form (r then s) in DER, built by OpenSSL from the two numbers.
Bytes openssl_der_of_raw(const Bytes& raw) {
    // Both numbers are padded to the prime length, so the middle is the border: a P-521 signature
    // has 132 bytes, 66 for r and 66 for s.
    const std::size_t half = raw.size() / 2;
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    // The bytes are read as big-endian numbers, so leading zero padding disappears and the DER
    // encoder picks its own minimal length.
    BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr);
    // On success the signature object takes ownership of r and s, so they are not freed
    // separately.
    EXPECT_EQ(ECDSA_SIG_set0(sig.get(), r, s), 1);
    // A null pointer makes the encoder allocate the buffer itself, which is why it is released
    // with OPENSSL_free after the copy.
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &der);
    // A negative length reports an encoding failure; clamping it to zero gives an empty result
    // rather than an invalid range.
    Bytes out(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return out;
}

// Whether the key's strength asks for a longer digest than `digest_length` bytes.
bool too_weak(std::size_t digest_length, std::uint16_t prime) {
    // Bits are counted from whole bytes, so P-521 comes out as 66 * 8 = 528; it still falls in the
    // top class.
    const std::size_t key_bits = std::size_t{prime} * 8;
    const std::size_t strength = key_bits < 384 ? 128 : key_bits < 512 ? 192 : 256;
    // A digest counts for half its bits. SHA-1 gives 80 and is too weak for P-256, which asks for
    // 128; SHA-256 gives 128 and just passes there, but fails on P-384, which asks for 192. Only
    // SHA-512, with 256, is enough for P-521.
    return digest_length * 8 / 2 < strength;
}

// Fixture whose tests call start() first, since the cluster, the session and the login that the
// helpers use are all made there.
class EcdsaSignTest : public sim::testing::SimSessionSuite {
protected:
    // `features` added to every node's allowed features; `options` the cluster's options.
    // A cluster already running is stopped first.
    void start(std::vector<std::string> features = {}, const std::string& options = {}) {
        // Torn down from the session to the cluster beneath it, so that nothing which talks to the
        // nodes outlives them. Tests that loop over configurations rely on this to restart.
        session_.reset();
        members_ = {};
        provider_.reset();
        cluster_.reset();
        sim::SimCluster::Options cluster{.nodes = 2};
        // The list is captured by value because the callback is stored in the options and moved on
        // into start_session. Names are appended, so a node's default features stay.
        cluster.configure = [features](std::size_t, sim::SimNodeConfig& node) {
            for (const auto& f : features) node.mgmt.allowed_features.push_back(f);
        };
        // A fatal assertion only leaves the function it is in, so this stops start() before the
        // login when the session failed; callers wrap start() in the same way.
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(cluster), sim::testing::quick_session_hooks(), options));
        log_in(codec::UserType::QX_CRYPTO_USER);
    }
    // Total over both nodes, since either may serve a request. Names must match exactly, so "ecdsa
    // sign" does not count "ecdsa sign probe". Tests that sign more than once compare the total
    // before and after.
    std::size_t count_ops(const std::string& op) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            for (const auto& o : cluster_->asym(i).operations()) n += o == op ? 1 : 0;
        }
        return n;
    }
    Signed run_sign(const session::HsmKey& key, std::optional<core::DigestMechanism> mechanism, std::vector<Bytes> pieces) {
        return rt_.run(sign(session_, key, mechanism, std::move(pieces)), kLongWait);
    }
    // Every signature of the key over the digest, checked by OpenSSL in both forms.
    void expect_verifies(std::uint64_t private_handle, const Bytes& digest, codec::Ark1EcdsaSignature signature) {
        // Node 0's copy serves whichever node signed, because the pair was restored on node 1
        // under the same handles.
        auto key = cluster_->store(0).evp_pkey(private_handle);
        // Each conversion consumes the signature it is given, so checking both forms needs a
        // second one.
        auto copy = signature;
        auto der = codec::ecdsa_signature_into_der(std::move(copy));
        ASSERT_TRUE(der.has_value());
        EXPECT_TRUE(ecdsa_keys::openssl_verify(key.get(), digest, *der)) << "DER form";
        const auto raw = codec::ecdsa_signature_into_raw(std::move(signature));
        EXPECT_TRUE(ecdsa_keys::openssl_verify(key.get(), digest, openssl_der_of_raw(raw))) << "raw form";
    }
};

// The digest is signed when it is as strong as the key, or when weak digests are allowed.
TEST_F(EcdsaSignTest, EveryCurveAndDigestInOneOrThreePieces) {
    // The feature belongs to the node configuration, so each setting needs a fresh cluster and
    // fresh keys.
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "weak digests allowed" : "weak digests refused");
        ASSERT_NO_FATAL_FAILURE(start(allowed ? std::vector<std::string>{"AllowEcdsaWithWeakHash"} : std::vector<std::string>{}));
        const Bytes message(300, 0x5A);
        for (const auto& curve : ecdsa_keys::kCurves) {
            const auto pair = ecdsa_keys::ec_pair_on_both(*cluster_, curve.nid, {}, {});
            const auto key = ecdsa_keys::persistent_key(*cluster_, pair.private_handle);
            for (const auto& d : ecdsa_keys::kDigests) {
                const Bytes digest = ecdsa_keys::digest_of(d.mechanism, message);
                // With weak digests refused, 6 of the 15 pairs of curve and digest remain: three
                // on P-256, two on P-384 and one on P-521.
                const bool refused = !allowed && too_weak(d.length, curve.prime);
                for (const bool hashed_here : {false, true}) {
                    // Three pieces also cover uneven cuts: a 20-byte digest is sent as 6, 6 and 8
                    // bytes and must be joined again before signing.
                    for (const std::size_t pieces : {1u, 3u}) {
                        SCOPED_TRACE(::testing::Message() << "nid " << curve.nid << ", digest of " << d.length
                                                        << (hashed_here ? ", hashed here" : ", digest sent")
                                                        << ", pieces " << pieces);
                        // Cleared for each attempt, so the message looked for below cannot come
                        // from an earlier refusal.
                        logs_.clear();
                        const std::size_t signs = count_ops("ecdsa sign");
                        auto out = hashed_here ? run_sign(key, d.mechanism, split(message, pieces))
                                               : run_sign(key, std::nullopt, split(digest, pieces));
                        // Holds for weak digests too: their refusal comes through the result
                        // stream, not from set-up.
                        EXPECT_EQ(out.setup, "ok");
                        if (refused) {
                            EXPECT_EQ(out.result, "Mechanism/MechanismInvalid");
                            EXPECT_TRUE(logs_.contains(spdlog::level::err, "Digest security strength ("));
                            EXPECT_EQ(count_ops("ecdsa sign"), signs);
                            continue;
                        }
                        ASSERT_EQ(out.result, "ok");
                        // Exactly one request over both nodes: the signature is made once, not
                        // once per HSM.
                        EXPECT_EQ(count_ops("ecdsa sign"), signs + 1);
                        ASSERT_TRUE(out.signature.has_value());
                        EXPECT_EQ(out.signature->prime_length(), curve.prime);
                        expect_verifies(pair.private_handle, digest, std::move(*out.signature));
                    }
                }
            }
        }
    }
}

// The option decides when it is set; otherwise the HSMs' feature.
TEST_F(EcdsaSignTest, WeakDigestRuleFollowsTheOptionThenTheFeature) {
    // All cases sign with SHA-1 on P-256, 80 bits against 128, so only the rule in force decides.
    // The last two set the option against the feature, once in each direction.
    const struct {
        const char* what;
        bool feature;
        std::string options;
        std::string result;
    } cases[] = {
        {"no feature, no option", false, "", "Mechanism/MechanismInvalid"},
        {"the feature, no option", true, "", "ok"},
        {"the feature, the option false", true, R"({"enable_ecdsa_with_weak_hash": false})", "Mechanism/MechanismInvalid"},
        {"no feature, the option true", false, R"({"enable_ecdsa_with_weak_hash": true})", "ok"},
    };
    const Bytes message{'a', 'b', 'c'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(
            start(c.feature ? std::vector<std::string>{"AllowEcdsaWithWeakHash"} : std::vector<std::string>{}, c.options));
        const auto pair = ecdsa_keys::ec_pair_on_both(*cluster_, NID_X9_62_prime256v1, {}, {});
        auto out = run_sign(ecdsa_keys::persistent_key(*cluster_, pair.private_handle), core::DigestMechanism::DigestSha1,
                            {message});
        EXPECT_EQ(out.result, c.result);
        if (out.signature) {
            expect_verifies(pair.private_handle, ecdsa_keys::digest_of(core::DigestMechanism::DigestSha1, message),
                            std::move(*out.signature));
        }
    }
}

// Each refused before the HSM is asked to sign.
TEST_F(EcdsaSignTest, KeysThatMayNotSignAreRefused) {
    // This feature turns on the curve check that stops the Ed25519 key before the probe; the next
    // test shows the same kind of key without it.
    ASSERT_NO_FATAL_FAILURE(start({"EcdsaCheckCurveId"}));
    const auto usable = ecdsa_keys::ec_pair_on_both(*cluster_, NID_X9_62_prime256v1, {}, {});
    const auto no_sign = ecdsa_keys::ec_pair_on_both(*cluster_, NID_X9_62_prime256v1, {}, {{kAttrSign, std::uint64_t{0}}});
    const auto ed25519 = ecdsa_keys::ed25519_on_both(*cluster_, {}, {});
    // 32 bytes are strong enough for P-256, so the cases that send this digest can be refused only
    // because of the key.
    const Bytes digest(32, 0x11);
    const struct {
        const char* what;
        std::uint64_t handle;
        std::optional<core::DigestMechanism> mechanism;
        Bytes input;
        std::string setup;
        std::string result;
        std::size_t probes;
    } cases[] = {
        {"usable", usable.private_handle, std::nullopt, digest, "ok", "ok", 1},
        {"without the sign flag", no_sign.private_handle, std::nullopt, digest, "KeyUsage/KeyFunctionNotPermitted", "", 1},
        // The curve check refuses it before the probe.
        {"an ed25519 key", ed25519.private_handle, std::nullopt, digest, "KeyUsage/KeyTypeInconsistent", "", 0},
        {"sha-1 on p-256", usable.private_handle, core::DigestMechanism::DigestSha1, Bytes{'x'}, "ok",
         "Mechanism/MechanismInvalid", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t probes = count_ops("ecdsa sign probe");
        const std::size_t signs = count_ops("ecdsa sign");
        auto out = run_sign(ecdsa_keys::persistent_key(*cluster_, c.handle), c.mechanism, {c.input});
        EXPECT_EQ(out.setup, c.setup);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(count_ops("ecdsa sign probe") - probes, c.probes);
        // A key refused at set-up has an empty result, so it too is expected to add no sign
        // request.
        EXPECT_EQ(count_ops("ecdsa sign") - signs, c.result == "ok" ? 1u : 0u);
    }
}

// Without the curve check the HSM's own probe refuses an Ed25519 key; a key too few HSMs
// hold is refused before the probe. Neither reaches a sign request.
TEST_F(EcdsaSignTest, RefusalsWithoutTheCurveCheck) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto ed25519 = ecdsa_keys::ed25519_on_both(*cluster_, {}, {});
    // Generated on node 0 and deliberately not copied, unlike the pairs from ec_pair_on_both.
    const auto one_node = cluster_->store(0).generate_ec_pair(NID_X9_62_prime256v1, {}, {});
    ASSERT_TRUE(one_node.has_value());
    // Recorded on node 0 only, so the availability check asks the HSMs and believes them.
    auto on_node_0 = std::make_shared<session::PersistentHsmKey>();
    on_node_0->hsm_handle = session::handle_to_bytes(one_node->private_handle);
    on_node_0->available_nodes.insert(cluster_->node_id(0));
    // An empty `display` means that only the kind of error is compared.
    const struct {
        const char* what;
        session::HsmKey key;
        std::string setup;
        std::string display;
    } cases[] = {
        {"an ed25519 key", ecdsa_keys::persistent_key(*cluster_, ed25519.private_handle), "KeyUsage/KeySizeRange", ""},
        // Named by its handle in decimal, with the two HSMs it needs.
        {"known on one node only", session::HsmKey(on_node_0), "KeyUsage/KeyAvailabilityCheckFailed",
         "Key " + std::to_string(one_node->private_handle) +
             " does not meet the availability requirements - The key must be available on at least 2 HSMs before "
             "being used."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = run_sign(c.key, std::nullopt, {Bytes(32, 1)});
        EXPECT_EQ(out.setup, c.setup);
        if (!c.display.empty()) {
            // run_sign keeps just the short form of an error, so the signer check is called
            // directly to read the full message.
            auto checked = rt_.run(session::ecdsa_signer(session_, c.key), kLongWait);
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().display(), c.display);
        }
    }
    // The plain total is enough here: the cluster is new and no case is expected to sign.
    EXPECT_EQ(count_ops("ecdsa sign"), 0u);
}

}  // namespace ecdsa_sign_test
}  // namespace velmora::integration
