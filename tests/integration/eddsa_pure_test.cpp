// Pure Ed25519 through the session on two simulated HSMs: signatures of messages up to the
// limit, whole or in pieces, verify with OpenSSL, and OpenSSL's signatures verify through
// the session; wrong, short and long signatures and messages past the limit are refused;
// the cluster's feature gate and keys the HSM refuses.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ecdsa_keys.hpp"
#include "session/core/quorum_services.hpp"
#include "session/mechanisms/sign/ec/eddsa.hpp"
#include "signature_stream_fixture.hpp"

namespace velmora::integration {
namespace eddsa_pure_test {

using namespace signature_stream_fixture;
using boost::asio::awaitable;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

// Byte i is the low eight bits of i * 11 + 5: 5, 16, 27 and so on, with 258 stored as 2 at i = 23.
// The sequence repeats only after 256 bytes, so pieces of 7, 1000 or 3000 bytes put together in
// the wrong order would change the message.
Bytes pattern(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 11 + 5);
    return out;
}
// The signature first, then the message in pieces of 1000 bytes.
std::vector<VerifyMessage> verify_pieces(const Bytes& message, const Bytes& signature) {
    return signature_first(message, signature, 1000);
}

// The digest argument is null because Ed25519 does its own hashing, and OpenSSL offers it only as
// a one-shot call, so the message is passed whole. Comparing with 1 matters: a mismatch gives 0
// and an error may give a negative value, which would count as true in a plain test. The
// unique_ptr frees the context on every path.
bool openssl_verifies(EVP_PKEY* key, const Bytes& message, const Bytes& signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}
awaitable<Outcome> sign(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, std::vector<Bytes> pieces) {
    // No approval is passed along with the key, which is what the tracker check in the first test
    // relies on. A failed set-up goes on inside the expected and comes out as an outcome starting
    // with "setup".
    auto streams = co_await s->sign_pure(std::move(key), std::nullopt);
    co_return co_await sign_through(std::move(streams), std::move(pieces), Sends::Checked);
}

awaitable<std::string> verify(std::shared_ptr<session::BreltonSession> s, session::HsmKey key,
                              std::vector<VerifyMessage> pieces) {
    auto streams = co_await s->verify_pure(std::move(key));
    co_return co_await verify_through(std::move(streams), std::move(pieces), Sends::Checked);
}

// The sign calculator's answers to (length, is_final) queries on a fresh stream.
awaitable<std::vector<std::string>> sign_lengths(std::shared_ptr<session::BreltonSession> s, session::HsmKey key,
                                                 std::vector<std::pair<std::size_t, bool>> queries) {
    auto streams = co_await s->sign_pure(std::move(key), std::nullopt);
    co_return co_await lengths_of(std::move(streams), std::move(queries));
}

// Also the base of the refused-key suite further down, which reuses its session and counters.
class EddsaPureTest : public SignatureStreamSuite {};

TEST_F(EddsaPureTest, SignaturesVerifyWithOpensslAndTheHsm) {
    ASSERT_NO_FATAL_FAILURE(start({"Ed25519"}));
    const auto key = ed25519_key();
    // The session's own key-use approval: a signature that brought none uses none of it.
    auto& tracker = session_->internal().approved_quorum_token_tracker;
    // Inserted once, before the loop, so a signature that used it up would fail the check in its
    // own row and in those after it.
    tracker.insert(session::kUseKeyQuorumService, core::QuorumApproval{});
    // The rows give the empty message, a single byte, an uneven split (100 bytes by 7 are fourteen
    // pieces and a rest of 2) and the longest message allowed, sent as five pieces of 3000 and one
    // of 1000.
    struct Row {
        std::size_t length;
        std::size_t piece;
    } rows[] = {{0, 1}, {1, 1}, {100, 7}, {16000, 3000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        const Bytes message = pattern(row.length);
        auto signed_ = rt_.run(sign(session_, key.key, pieces_of(message, row.piece)), kLongWait);
        ASSERT_EQ(signed_.what, "ok");
        // Fatal, because the code below changes byte 40 and cuts off the last byte, which needs a
        // signature of the full size.
        ASSERT_EQ(signed_.signature.size(), 64u);
        EXPECT_TRUE(openssl_verifies(key.evp.get(), message, signed_.signature));
        EXPECT_TRUE(tracker.get(session::kUseKeyQuorumService).has_value());

        Bytes flipped = signed_.signature;
        // Byte 40 is in the second half, the S part of the signature; the length stays valid, so
        // the HSM has to find the change.
        flipped[40] ^= 0x04;
        Bytes other = message;
        // An added zero byte makes another message even for the empty one, but turns 16000 bytes
        // into 16001.
        other.push_back(0);
        // Where sent is 0, the signature's length alone must stop the stream, before a command is
        // spent on it. Signatures of 63 and 65 bytes and a missing one all end this way.
        struct Check {
            const char* name;
            std::vector<VerifyMessage> pieces;
            std::string outcome;
            std::size_t sent;  // verify commands
        } checks[] = {
            {"its own signature", verify_pieces(message, signed_.signature), "verdict 0", 1},
            {"OpenSSL's signature", verify_pieces(message, openssl_ed25519_sign(key.evp.get(), message)), "verdict 0", 1},
            {"one bit off", verify_pieces(message, flipped), "Signature/SignatureInvalid", 1},
            {"another message", verify_pieces(other, signed_.signature), "Signature/SignatureInvalid", 1},
            {"one byte short", verify_pieces(message, Bytes(signed_.signature.begin(), signed_.signature.end() - 1)),
             "Signature/SignatureDataLenRange", 0},
            {"one byte long", verify_pieces(message, Bytes(65, 1)), "Signature/SignatureDataLenRange", 0},
            {"no signature", {data_piece(message)}, "Signature/SignatureDataLenRange", 0},
        };
        for (auto& check : checks) {
            // Here the other message has 16001 bytes and would be refused for its length, so the
            // row's expected verdict and its one command could not come about.
            if (row.length == 16000 && std::string(check.name) == "another message") continue;  // past the limit
            SCOPED_TRACE(check.name);
            const auto before = count_ops("eddsa verify");
            EXPECT_EQ(rt_.run(verify(session_, key.key, std::move(check.pieces)), kLongWait), check.outcome);
            EXPECT_EQ(count_ops("eddsa verify") - before, check.sent);
        }
    }
    // One byte past the limit, to sign or to verify, is refused before any command.
    const Bytes longest = pattern(16000);
    // Both counts are taken after the loop, so the comparison at the end covers just the two
    // refused calls.
    const auto signs = count_ops("eddsa sign");
    const auto verifies = count_ops("eddsa verify");
    std::vector<Bytes> over = pieces_of(longest, 3000);
    // A seventh piece of a single byte brings the total to 16001. Each piece is small by itself,
    // so only a limit on the sum can refuse it.
    over.push_back(Bytes{1});
    EXPECT_EQ(rt_.run(sign(session_, key.key, std::move(over)), kLongWait).what, "Data/DataLenRange");
    // The signature is genuine for the first 16000 bytes, which leaves the extra byte as the only
    // reason to refuse.
    std::vector<VerifyMessage> over_verify = verify_pieces(longest, openssl_ed25519_sign(key.evp.get(), longest));
    over_verify.push_back(data_piece(Bytes{1}));
    EXPECT_EQ(rt_.run(verify(session_, key.key, std::move(over_verify)), kLongWait), "Data/DataLenRange");
    EXPECT_EQ(count_ops("eddsa sign"), signs);
    EXPECT_EQ(count_ops("eddsa verify"), verifies);
}

TEST_F(EddsaPureTest, TheCalculatorAnswersTheSignatureLengthWithinTheLimit) {
    ASSERT_NO_FATAL_FAILURE(start({"Ed25519"}));
    const auto key = ed25519_key();
    // 16000 is still answered and 16001 is not. The largest size_t guards against overflow: adding
    // even 1 to it wraps to 0, which would look like a length within the limit.
    EXPECT_EQ(rt_.run(sign_lengths(session_, key.key,
                                   {{0, false}, {16000, true}, {16001, true}, {std::numeric_limits<std::size_t>::max(), false}}),
                      kLongWait),
              (std::vector<std::string>{"0", "64", "Data/DataLenRange", "Data/DataLenRange"}));
}

TEST_F(EddsaPureTest, ClustersWithoutTheFeatureRefuseAtSetUp) {
    // Only the prehash feature is enabled, and it must not stand in for the pure one.
    ASSERT_NO_FATAL_FAILURE(start({"Ed25519ph"}));
    const auto key = ed25519_key();
    EXPECT_EQ(rt_.run(sign(session_, key.key, {pattern(10)}), kLongWait).what, "setup Provider/OperationNotImplemented");
    EXPECT_EQ(rt_.run(verify(session_, key.key, verify_pieces(pattern(10), Bytes(64, 1))), kLongWait),
              "setup Provider/OperationNotImplemented");
    // The refusal comes before the key is probed on an HSM.
    EXPECT_EQ(count_ops("eddsa sign probe") + count_ops("eddsa verify probe"), 0u);
}

// A key the HSMs refuse for Ed25519 (an ECDSA key) fails the set-up when keys are checked
// there, and the stream's end otherwise; nothing is signed.
class EddsaRefusedKeyTest : public EddsaPureTest {
protected:
    // Runs the same signature and verification under the given session options. The two outcomes
    // are separate parameters because they differ when the key is checked late.
    void check(const std::string& options, const std::string& sign_outcome, const std::string& verify_outcome) {
        // The wrapper leaves check if start fails, so no key is made without a session.
        ASSERT_NO_FATAL_FAILURE(start({"Ed25519"}, options));
        const auto key = ecdsa_key_on_both();
        EXPECT_EQ(rt_.run(sign(session_, key, {pattern(10)}), kLongWait).what, sign_outcome);
        EXPECT_EQ(rt_.run(verify(session_, key, verify_pieces(pattern(10), Bytes(64, 1))), kLongWait), verify_outcome);
        // Holds for both options: whether the key is refused at set-up or at the end, no signing
        // may be counted.
        EXPECT_EQ(count_ops("eddsa sign"), 0u);
    }
};

TEST_F(EddsaRefusedKeyTest, CheckedAtSetUp) {
    // With no options given, the key is checked while the stream is being set up, so both
    // directions report the same key error.
    check("", "setup KeyUsage/KeyFunctionNotPermitted", "setup KeyUsage/KeyFunctionNotPermitted");
}

TEST_F(EddsaRefusedKeyTest, CheckedAtTheEnd) {
    // With the early check off, the streams open and the refusal shows only at their end. Signing
    // still names the key's missing permission, while verifying reports just an invalid signature,
    // so a caller cannot tell a wrong key from a wrong signature there.
    check(R"({"validate_key_at_init": false})", "KeyUsage/KeyFunctionNotPermitted", "Signature/SignatureInvalid");
}

}  // namespace eddsa_pure_test
}  // namespace velmora::integration
