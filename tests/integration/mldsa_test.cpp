// ML-DSA-44, -65 and -87 through the session on two simulated HSMs, checked against an
// independent implementation (the node helper; OpenSSL 3.0 has no ML-DSA): the session's
// signatures verify with the helper and the helper's verify through the session, for the
// external pure interface and for the external mu one (mu computed here with OpenSSL's
// SHAKE256); the message limits of each parameter set, empty data, wrong and unsupported
// signatures, the feature gate and keys the HSM refuses.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ecdsa_keys.hpp"
#include "quorum_approver.hpp"
#include "session/core/quorum_services.hpp"
#include "session/mechanisms/sign/mldsa/mldsa.hpp"
#include "signature_stream_fixture.hpp"
#include "sim/noble_helper.hpp"

namespace velmora::integration {
namespace mldsa_test {

using namespace signature_stream_fixture;
using boost::asio::awaitable;

// Signs and verifies through a session on two simulated nodes and compares the results with a
// helper that works on the raw key bytes. Small coroutines open a stream for the interface chosen
// by a flag, push the pieces through it and return the outcome as text, where the prefix "setup"
// marks an error from opening the stream. The tests read the simulators' command counts next to
// these texts, which shows whether a refusal came before or after the HSM was asked. Every test
// calls start() with the cluster's features before it makes keys or uses the session.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

// Bytes rise by 7 from the seed and wrap at 256: with seed 3 they run 3, 10, 17, and index 37
// gives 262, stored as 6. Another seed changes the byte at every index, so even messages of one
// byte differ.
Bytes pattern(std::size_t n, std::uint8_t seed = 3) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return out;
}
// Data pieces of 1000 bytes with the signature's two halves among them.
std::vector<VerifyMessage> verify_pieces(const Bytes& data, const Bytes& signature) {
    return signature_around(data, signature, 1000);
}

// SHAKE256 gives output of any length, so the final call takes the wanted size from the buffer.
// The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
Bytes shake256(const Bytes& in, std::size_t length) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes out(length);
    EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_shake256(), nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(ctx.get(), in.data(), in.size()), 1);
    EXPECT_EQ(EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()), 1);
    return out;
}
// FIPS 204's message representative of a pure signature with an empty context:
// SHAKE256(SHAKE256(pk, 64) || 0 || 0 || M, 64).
Bytes mu_of(const Bytes& public_key, const Bytes& message) {
    // The hashed input is 64 bytes of key hash, two zero bytes and the message, so a message of
    // 100 bytes makes 166. The first zero marks the pure form and the second is the length of the
    // empty context.
    Bytes input = shake256(public_key, 64);
    input.push_back(0);
    input.push_back(0);
    input.insert(input.end(), message.begin(), message.end());
    return shake256(input, 64);
}

// Opens a signing stream without an approval. A refusal at set-up is returned as an error value
// and not thrown. The parameters are taken by value so that the coroutine frame owns them across
// its suspensions.
awaitable<std::expected<session::MldsaSignStreams, session::MldsaSetupError>> open_sign(
    std::shared_ptr<session::BreltonSession> s, session::HsmKey key, bool mu) {
    if (mu) co_return co_await s->mldsa_sign_external_mu(std::move(key), std::nullopt);
    co_return co_await s->mldsa_sign(std::move(key), std::nullopt);
}

awaitable<std::expected<session::MldsaVerifyStreams, session::MldsaSetupError>> open_verify(
    std::shared_ptr<session::BreltonSession> s, session::HsmKey key, bool mu) {
    if (mu) co_return co_await s->mldsa_verify_external_mu(std::move(key));
    co_return co_await s->mldsa_verify(std::move(key));
}

// Differs from sign() in handing an approval to the session, which open_sign() cannot do. The
// approval is moved in, so one call needs one approval of its own.
awaitable<Outcome> sign_approved(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, bool mu,
                                 std::vector<Bytes> pieces, core::QuorumApproval approval) {
    if (mu) {
        auto streams = co_await s->mldsa_sign_external_mu(std::move(key), std::move(approval));
        co_return co_await sign_through(std::move(streams), std::move(pieces), Sends::Unchecked);
    }
    auto streams = co_await s->mldsa_sign(std::move(key), std::move(approval));
    co_return co_await sign_through(std::move(streams), std::move(pieces), Sends::Unchecked);
}

awaitable<Outcome> sign(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, bool mu, std::vector<Bytes> pieces) {
    auto streams = co_await open_sign(std::move(s), std::move(key), mu);
    co_return co_await sign_through(std::move(streams), std::move(pieces), Sends::Unchecked);
}

// Returns "verdict 0" for a valid signature and otherwise the error as text, so that a wrong
// signature and a refused stream can be compared in the same way.
awaitable<std::string> verify(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, bool mu,
                              std::vector<VerifyMessage> pieces) {
    auto streams = co_await open_verify(std::move(s), std::move(key), mu);
    co_return co_await verify_through(std::move(streams), std::move(pieces), Sends::Unchecked);
}

awaitable<std::vector<std::string>> sign_lengths(std::shared_ptr<session::BreltonSession> s, session::HsmKey key,
                                                 std::vector<std::pair<std::size_t, bool>> queries) {
    auto streams = co_await s->mldsa_sign_external_mu(std::move(key), std::nullopt);
    co_return co_await lengths_of(std::move(streams), std::move(queries));
}

struct ParameterSet {
    int set;
    std::size_t signature;
    std::size_t longest_message;
};
// In each row the signature and the longest message add up to 15945 bytes, for example 2420 +
// 13525, so a larger signature leaves less room for data. The tests apply the same message limit
// to signing.
constexpr ParameterSet kSets[] = {{44, 2420, 13525}, {65, 3309, 12636}, {87, 4627, 11318}};

class MldsaTest : public NobleSignatureSuite {
protected:
    // The session works with the handle, while the helper needs the raw bytes. The public ones
    // also go into mu_of().
    struct MldsaKey {
        session::HsmKey key;
        Bytes public_key;
        Bytes secret_key;
    };
    // A pair made on node 0 and copied under the same handles to node 1.
    MldsaKey mldsa_key(int set) {
        // Both nodes must hold the pair under the same handles, because the session's key names
        // one handle for the whole cluster.
        auto pair = cluster_->store(0).generate_mldsa_pair(set, {}, {});
        EXPECT_TRUE(pair.has_value());
        // The function returns a value, so it cannot stop with ASSERT; it records the failure and
        // returns a placeholder key with empty bytes.
        if (!pair) return MldsaKey{session::HsmKey(std::make_shared<session::PersistentHsmKey>()), {}, {}};
        // Each restore has to return the handle it was given. A different one would leave the
        // session's key pointing at nothing, or at another object, on node 1.
        for (const std::uint64_t handle : {pair->public_handle, pair->private_handle}) {
            EXPECT_EQ(cluster_->store(1).restore(*cluster_->store(0).object(handle), nullptr,
                                                 cluster_->store(0).stored_bytes(handle)),
                      handle);
        }
        // The key is built from the private handle, and the tests use it for signing and for
        // verifying alike.
        return {ecdsa_keys::persistent_key(*cluster_, pair->private_handle),
                cluster_->store(0).mldsa_key_bytes(pair->public_handle).value_or(Bytes{}),
                cluster_->store(0).mldsa_key_bytes(pair->private_handle).value_or(Bytes{})};
    }
};

TEST_F(MldsaTest, SignaturesVerifyWithTheIndependentImplementationAndBack) {
    ASSERT_NO_FATAL_FAILURE(start({"AllowMldsa"}));
    // The session's own key-use approval: a signature that brought none uses none of it.
    auto& tracker = session_->internal().approved_quorum_token_tracker;
    // The record is put in by hand so that the check after each signature can show it untouched: a
    // signature without an approval must not consume it.
    tracker.insert(session::kUseKeyQuorumService, core::QuorumApproval{});
    for (const auto& p : kSets) {
        SCOPED_TRACE("ML-DSA-" + std::to_string(p.set));
        const auto key = mldsa_key(p.set);
        // One byte and the longest accepted message cover both ends of the valid range.
        for (const std::size_t length : {std::size_t{1}, p.longest_message}) {
            SCOPED_TRACE(length);
            const Bytes message = pattern(length);
            const Bytes mu = mu_of(key.public_key, message);
            // Both interfaces sign the same message: the mu one through its representative.
            for (const bool external_mu : {false, true}) {
                SCOPED_TRACE(external_mu ? "external mu" : "external pure");
                auto signed_ = rt_.run(sign(session_, key.key, external_mu, pieces_of(external_mu ? mu : message, 3000)),
                                       kLongWait);
                ASSERT_EQ(signed_.what, "ok");
                EXPECT_EQ(signed_.signature.size(), p.signature);
                // The helper gets the message itself in both rounds, also when the session signed
                // only mu. A mistake in deriving mu would therefore show up here as an invalid
                // signature.
                EXPECT_EQ(sim::noble::mldsa_verify(p.set, key.public_key, message, signed_.signature, false), true);
                EXPECT_TRUE(tracker.get(session::kUseKeyQuorumService).has_value());
            }
            const auto theirs = sim::noble::mldsa_sign(p.set, key.secret_key, message, false);
            ASSERT_TRUE(theirs.has_value()) << theirs.error();
            Bytes flipped = *theirs;
            // The length stays right, so the signature passes the length check and it is the HSM
            // that has to reject it.
            flipped[100] ^= 0x01;
            const Bytes other = pattern(length, 4);
            struct Check {
                const char* name;
                bool external_mu;
                std::vector<VerifyMessage> pieces;
                std::string outcome;
            } checks[] = {
                {"the helper's signature", false, verify_pieces(message, *theirs), "verdict 0"},
                {"the helper's signature, by mu", true, verify_pieces(mu, *theirs), "verdict 0"},
                {"one bit off", false, verify_pieces(message, flipped), "Signature/SignatureInvalid"},
                {"one bit off, by mu", true, verify_pieces(mu, flipped), "Signature/SignatureInvalid"},
                {"another message", false, verify_pieces(other, *theirs), "Signature/SignatureInvalid"},
            };
            // The loop variable is a mutable reference because the pieces are moved out of the
            // table; each row can run only once.
            for (auto& check : checks) {
                SCOPED_TRACE(check.name);
                const auto before = count_ops("mldsa verify");
                EXPECT_EQ(rt_.run(verify(session_, key.key, check.external_mu, std::move(check.pieces)), kLongWait),
                          check.outcome);
                // One command for each check, also for the invalid ones: a rejected signature is a
                // final answer and is not tried again on the other node.
                EXPECT_EQ(count_ops("mldsa verify") - before, 1u);
            }
        }
    }
}

TEST_F(MldsaTest, MessageLimitsOfEachParameterSet) {
    ASSERT_NO_FATAL_FAILURE(start({"AllowMldsa"}));
    for (const auto& p : kSets) {
        SCOPED_TRACE("ML-DSA-" + std::to_string(p.set));
        const auto key = mldsa_key(p.set);
        // The longest message is signed; one byte more ends the stream before any command.
        const Bytes longest = pattern(p.longest_message);
        auto signed_ = rt_.run(sign(session_, key.key, false, pieces_of(longest, 4000)), kLongWait);
        ASSERT_EQ(signed_.what, "ok");
        EXPECT_EQ(sim::noble::mldsa_verify(p.set, key.public_key, longest, signed_.signature, false), true);
        std::vector<Bytes> over = pieces_of(longest, 4000);
        // The extra byte comes as a piece of its own, so everything before it is within the limit
        // and only the running total, 13526 for ML-DSA-44, goes over.
        over.push_back(Bytes{9});
        const auto signs = count_ops("mldsa sign");
        EXPECT_EQ(rt_.run(sign(session_, key.key, false, std::move(over)), kLongWait).what, "Data/DataLenRange");
        // The count has not moved since before the attempt, so the session refused the data by
        // itself.
        EXPECT_EQ(count_ops("mldsa sign"), signs);

        const auto theirs = sim::noble::mldsa_sign(p.set, key.secret_key, longest, false);
        ASSERT_TRUE(theirs.has_value()) << theirs.error();
        Bytes too_long = longest;
        too_long.push_back(0);
        // The helper signs the overlong message too. The signature is thus genuine, and the
        // refusal below can only come from the length.
        const auto theirs_too_long = sim::noble::mldsa_sign(p.set, key.secret_key, too_long, false);
        ASSERT_TRUE(theirs_too_long.has_value()) << theirs_too_long.error();
        Bytes signature_plus_one = *theirs;
        signature_plus_one.push_back(0);
        // The first row is the valid case and each other row changes one thing about it. The last
        // two leave out the data or the signature altogether, and both end in the same data length
        // error.
        const struct {
            const char* name;
            std::vector<VerifyMessage> pieces;
            std::string outcome;
        } rows[] = {
            {"the longest message", verify_pieces(longest, *theirs), "verdict 0"},
            {"one byte longer", verify_pieces(too_long, *theirs_too_long), "Data/DataLenRange"},
            {"a signature one byte long", verify_pieces(longest, signature_plus_one), "Signature/SignatureDataLenRange"},
            {"no data", {signature_piece(*theirs)}, "Data/DataLenRange"},
            {"no signature", {data_piece(longest)}, "Data/DataLenRange"},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            const auto before = count_ops("mldsa verify");
            EXPECT_EQ(rt_.run(verify(session_, key.key, false, row.pieces), kLongWait), row.outcome);
            // Only the accepted row may reach an HSM; the other four have to be stopped in the
            // session.
            EXPECT_EQ(count_ops("mldsa verify") - before, row.outcome == "verdict 0" ? 1u : 0u);
        }
        // The query with false is answered with 0. The two with true both get the full signature
        // length, although their sizes, 64 and 100000, are far apart.
        EXPECT_EQ(rt_.run(sign_lengths(session_, key.key, {{0, false}, {64, true}, {100000, true}}), kLongWait),
                  (std::vector<std::string>{"0", std::to_string(p.signature), std::to_string(p.signature)}));
    }
}

TEST_F(MldsaTest, EmptyDataAndAWrongRepresentativeAreNeverSigned) {
    ASSERT_NO_FATAL_FAILURE(start({"AllowMldsa"}));
    const auto key = mldsa_key(44);
    const auto signs = count_ops("mldsa sign");
    // The empty list means that no piece is sent at all, and both interfaces report this as a data
    // length error.
    EXPECT_EQ(rt_.run(sign(session_, key.key, false, {}), kLongWait).what, "Data/DataLenRange");
    EXPECT_EQ(rt_.run(sign(session_, key.key, true, {}), kLongWait).what, "Data/DataLenRange");
    // The request carries a representative of 64 bytes only.
    EXPECT_EQ(rt_.run(sign(session_, key.key, true, {pattern(63)}), kLongWait).what, "Provider/InternalError");
    // One comparison covers all three attempts above, since the count was taken before the first
    // of them.
    EXPECT_EQ(count_ops("mldsa sign"), signs);
}

// An approval serves the one signature it was brought for: a signature made uses it up, one
// that fails withdraws it (its tokens deleted on both HSMs, the session's key-use record
// gone), and either is done before the caller has the outcome.
TEST_F(MldsaTest, AnApprovalLastsOnlyForItsSignature) {
    ASSERT_NO_FATAL_FAILURE(start({"AllowMldsa"}));
    quorum_approver::QuorumApprover approver("approver1");
    // The user is added to both simulators, as tokens are issued and approved on each of them.
    for (std::size_t i = 0; i < 2; ++i) cluster_->mgmt(i).add_user(approver.sim_user());
    log_in(codec::UserType::QX_CRYPTO_USER, approver.name());
    const auto key = mldsa_key(44);
    auto& tracker = session_->internal().approved_quorum_token_tracker;
    // Sums the tokens on both nodes, so one left behind on either of them shows up in the
    // comparison.
    const auto tokens_held = [&] { return cluster_->mgmt(0).token_count() + cluster_->mgmt(1).token_count(); };
    const struct {
        const char* name;
        bool external_mu;
        std::vector<Bytes> pieces;
        std::string outcome;
    } rows[] = {
        {"signed", false, {pattern(100)}, "ok"},
        {"a representative of 63 bytes", true, {pattern(63)}, "Provider/InternalError"},
        {"empty data", false, {}, "Data/DataLenRange"},
        {"empty data, by mu", true, {}, "Data/DataLenRange"},
        {"a refused piece", false, {pattern(13526)}, "Data/DataLenRange"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row ends with this record gone, so it has to be put back for the next one; without
        // it the last check would pass for no reason.
        tracker.insert(session::kUseKeyQuorumService, core::QuorumApproval{});
        const std::size_t before = tokens_held();
        // One token is issued by each of the two members, tied to the key-use service and this
        // key's handle, which makes the total rise by 2.
        const auto tokens = quorum_approver::issued_tokens(rt_, {members_[0], members_[1]},
                                                           session::kUseKeyQuorumService, key.key.handle(),
                                                           approver.name());
        ASSERT_EQ(tokens_held(), before + 2);
        const auto signed_ = rt_.run(sign_approved(session_, key.key, row.external_mu, row.pieces,
                                                   quorum_approver::approval_of(tokens, approver.sign(tokens))),
                                     kLongWait);
        EXPECT_EQ(signed_.what, row.outcome);
        // The count is read right after the outcome, with no waiting. A deletion still running in
        // the background would make this fail.
        EXPECT_EQ(tokens_held(), before) << "the approval's tokens were deleted";
        EXPECT_FALSE(tracker.get(session::kUseKeyQuorumService).has_value());
    }
}

// A signature must have the length the HSM announced for the key.
TEST_F(MldsaTest, ASignatureOfAnotherLengthIsNotDelivered) {
    ASSERT_NO_FATAL_FAILURE(start({"AllowMldsa"}));
    const auto key = mldsa_key(65);
    // Both nodes are switched, because either one may be chosen to serve the command.
    for (std::size_t node = 0; node < 2; ++node) cluster_->asym(node).shorten_mldsa_signatures(true);
    const auto signs = count_ops("mldsa sign");
    EXPECT_EQ(rt_.run(sign(session_, key.key, false, {pattern(100)}), kLongWait).what, "Provider/InternalError");
    // The HSM was asked exactly once: the short signature came back and was dropped, with no
    // second attempt.
    EXPECT_EQ(count_ops("mldsa sign") - signs, 1u);
}

TEST_F(MldsaTest, ClustersWithoutTheFeatureRefuseAtSetUp) {
    // The cluster gets a feature list that lacks AllowMldsa, so the gate is the one thing that can
    // refuse the calls below.
    ASSERT_NO_FATAL_FAILURE(start({"Ed25519"}));
    const auto key = mldsa_key(44);
    for (const bool mu : {false, true}) {
        EXPECT_EQ(rt_.run(sign(session_, key.key, mu, {pattern(10)}), kLongWait).what,
                  "setup Provider/OperationNotImplemented");
        // 2420 bytes is the right length for an ML-DSA-44 signature, so its size gives no other
        // ground for refusal.
        EXPECT_EQ(rt_.run(verify(session_, key.key, mu, verify_pieces(pattern(10), Bytes(2420, 1))), kLongWait),
                  "setup Provider/OperationNotImplemented");
    }
    // The outcome texts above give only the kind of the error. This coroutine opens the stream
    // itself to read the full message from display().
    auto refused = rt_.run(
        [](std::shared_ptr<session::BreltonSession> s, session::HsmKey k) -> awaitable<std::string> {
            auto streams = co_await s->mldsa_verify(std::move(k));
            co_return streams ? std::string("opened") : streams.error().display();
        }(session_, key.key),
        kLongWait);
    EXPECT_NE(refused.find("MlDsa Verify not available"), std::string::npos) << refused;
    // Not even a probe was sent: the refusal is decided from the features before any HSM is asked.
    EXPECT_EQ(count_ops("mldsa sign probe") + count_ops("mldsa verify probe"), 0u);
}

// A key the HSMs refuse for ML-DSA (an ECDSA key): the external pure set-up waits for the
// signature length and fails either way; the external mu one fails at its end when keys
// are not checked at set-up. Nothing is signed.
class MldsaRefusedKeyTest : public MldsaTest {
protected:
    // Runs the same three attempts under different session options. Pure signing has no outcome
    // parameter because it fails at set-up in both cases; the other two depend on whether keys are
    // checked there.
    void check(const std::string& options, const std::string& mu_outcome, const std::string& verify_outcome) {
        ASSERT_NO_FATAL_FAILURE(start({"AllowMldsa"}, options));
        const auto key = ecdsa_key_on_both();
        EXPECT_EQ(rt_.run(sign(session_, key, false, {pattern(10)}), kLongWait).what, "setup KeyUsage/KeySizeRange");
        // The representative has the required 64 bytes, so the key alone is to blame for the
        // failure.
        EXPECT_EQ(rt_.run(sign(session_, key, true, {pattern(64)}), kLongWait).what, mu_outcome);
        EXPECT_EQ(rt_.run(verify(session_, key, false, verify_pieces(pattern(10), Bytes(2420, 1))), kLongWait),
                  verify_outcome);
        EXPECT_EQ(count_ops("mldsa sign"), 0u);
    }
};

TEST_F(MldsaRefusedKeyTest, CheckedAtSetUp) {
    // With the default options the key is checked when the stream opens, so all three attempts
    // fail with the same set-up error.
    check("", "setup KeyUsage/KeySizeRange", "setup KeyUsage/KeySizeRange");
}

TEST_F(MldsaRefusedKeyTest, CheckedAtTheEnd) {
    // Without the early check the streams open and the key is refused only once the command runs.
    // Signing then reports the key error without the "setup" prefix, whereas verifying reports an
    // invalid signature.
    check(R"({"validate_key_at_init": false})", "KeyUsage/KeySizeRange", "Signature/SignatureInvalid");
}

}  // namespace mldsa_test
}  // namespace velmora::integration
