// Ed25519ph through the session on two simulated HSMs, checked against an independent
// implementation (the node helper; OpenSSL 3.0 has no Ed25519ph): signatures over the
// session's SHA-512 of a message and over the caller's own hash equal the helper's
// (Ed25519 is deterministic) and verify with it; the helper's signatures verify through
// the session; wrong signatures, hashes of the wrong length, digests other than SHA-512
// and clusters without the feature are refused.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ecdsa_keys.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/ec/eddsa.hpp"
#include "signature_stream_fixture.hpp"
#include "sim/noble_helper.hpp"

namespace velmora::integration {
namespace eddsa_prehash_test {

using namespace signature_stream_fixture;
using boost::asio::awaitable;
using core::DigestMechanism;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

// Byte i is the low eight bits of i * 13 + 1, giving 1, 14, 27 and so on; at i = 20 the sum 261 is
// stored as 5. As 13 is odd, the sequence repeats only after 256 bytes. pattern(n + 1) is
// pattern(n) with one byte more, so two such messages differ only at the end.
Bytes pattern(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return out;
}
Bytes sha512(const Bytes& message) { return ecdsa_keys::digest_of(DigestMechanism::DigestSha512, message); }
// The data in pieces of 32 bytes with the signature's two halves between them.
std::vector<VerifyMessage> verify_pieces(const Bytes& data, const Bytes& signature) {
    return signature_around(data, signature, 32);
}

// Without a digest the caller sends the hash; with one, the message.
struct Form {
    const char* name;
    // Its presence also tells the tests which input to feed: the message when set, the 64-byte
    // hash when empty.
    std::optional<DigestMechanism> digest;
};
constexpr Form kNoDigest{"no digest", std::nullopt};
constexpr Form kWithDigest{"with digest", DigestMechanism::DigestSha512};

// Both session calls return the same type, so callers need no branch on the form. Session, key and
// form are taken by value because the coroutine's frame must own them: a reference to a caller's
// temporary could dangle once the coroutine is suspended.
awaitable<std::expected<session::EddsaSignStreams, session::EcdsaSignSetupError>> open_sign(
    std::shared_ptr<session::BreltonSession> s, session::HsmKey key, Form form) {
    // The digest is passed on as it is, so a form with SHA-256 reaches the session, and it is the
    // session that has to refuse it.
    if (form.digest) co_return co_await s->sign_with_digest(std::move(key), *form.digest, std::nullopt);
    co_return co_await s->sign_with_no_digest(std::move(key), std::nullopt);
}

// A piece past the hash's 64 bytes is refused and ends the stream: sends are not checked.
awaitable<Outcome> sign(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, Form form,
                        std::vector<Bytes> pieces) {
    // A failed set-up is not handled here: the expected goes on whole, and the tests then see an
    // outcome that starts with "setup".
    auto streams = co_await open_sign(std::move(s), std::move(key), form);
    co_return co_await sign_through(std::move(streams), std::move(pieces), Sends::Unchecked);
}

// The verifying twin of open_sign, with the same choice by digest.
awaitable<std::expected<session::EddsaVerifyStreams, session::EcdsaVerifySetupError>> open_verify(
    std::shared_ptr<session::BreltonSession> s, session::HsmKey key, Form form) {
    if (form.digest) co_return co_await s->verify_with_digest(std::move(key), *form.digest);
    co_return co_await s->verify_with_no_digest(std::move(key));
}

// The result is one string for all endings: "verdict 0" for a valid signature, an error's name
// when the stream is refused, or that name after "setup" when it never opened.
awaitable<std::string> verify(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, Form form,
                              std::vector<VerifyMessage> pieces) {
    auto streams = co_await open_verify(std::move(s), std::move(key), form);
    co_return co_await verify_through(std::move(streams), std::move(pieces), Sends::Unchecked);
}

// The sign calculator's answers to (length, is_final) queries on a fresh stream.
awaitable<std::vector<std::string>> sign_lengths(std::shared_ptr<session::BreltonSession> s, session::HsmKey key,
                                                 Form form, std::vector<std::pair<std::size_t, bool>> queries) {
    auto streams = co_await open_sign(std::move(s), std::move(key), form);
    co_return co_await lengths_of(std::move(streams), std::move(queries));
}

// Adds nothing to its base; it only gives these tests their own suite name.
class EddsaPrehashTest : public NobleSignatureSuite {};

// Each of the four lengths runs in both forms, and both must give the very same signature, since
// the session's own hash of the message and the caller's hash are the same 64 bytes.
TEST_F(EddsaPrehashTest, SignaturesEqualTheIndependentOnesAndVerifyBothWays) {
    // A failed ASSERT inside start only returns from start; the wrapper ends the test as well, so
    // nothing below runs without a session.
    ASSERT_NO_FATAL_FAILURE(start({"Ed25519ph"}));
    const auto key = ed25519_key();
    // Zero covers the empty message, whose hash still has 64 bytes. 20000 bytes need several
    // pieces of 4096 (four whole ones and 3616 bytes) when the session does the hashing.
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{20000}}) {
        const Bytes message = pattern(length);
        const Bytes hash = sha512(message);
        // The helper is given the hash and not the message, so one reference signature serves both
        // forms.
        const auto theirs = sim::noble::ed25519ph_sign(key.seed, hash);
        ASSERT_TRUE(theirs.has_value()) << theirs.error();
        for (const Form& form : {kNoDigest, kWithDigest}) {
            SCOPED_TRACE(std::string(form.name) + ", " + std::to_string(length) + " bytes");
            // The session hashes the message as it comes; the caller's hash comes in two halves.
            const Bytes& input = form.digest ? message : hash;
            auto signed_ = rt_.run(sign(session_, key.key, form, pieces_of(input, form.digest ? 4096 : 32)), kLongWait);
            // Fatal on purpose: without a signature the comparisons below would only add noise.
            ASSERT_EQ(signed_.what, "ok");
            EXPECT_EQ(signed_.signature, *theirs);
            EXPECT_EQ(sim::noble::ed25519ph_verify(key.public_key, hash, signed_.signature), true);

            Bytes flipped = *theirs;
            // Byte 5 lies in the first 32 bytes, the R half of an Ed25519 signature. The length
            // stays 64, so the refusal has to come from the verification and not from a length
            // check.
            flipped[5] ^= 0x10;
            // One byte more makes a different message even at length 0. Without a digest it is
            // hashed here, so the input keeps its valid 64 bytes and the check fails on the
            // signature, not on the data's length.
            const Bytes other_input = form.digest ? pattern(length + 1) : sha512(pattern(length + 1));
            // A row with sent 1 must reach the HSM and get its verdict there; a row with sent 0
            // must be refused on the signature's length before any command goes out.
            struct Check {
                const char* name;
                std::vector<VerifyMessage> pieces;
                std::string outcome;
                std::size_t sent;  // verify commands
            } checks[] = {
                {"the helper's signature", verify_pieces(input, *theirs), "verdict 0", 1},
                {"one bit off", verify_pieces(input, flipped), "Signature/SignatureInvalid", 1},
                {"another message", verify_pieces(other_input, *theirs), "Signature/SignatureInvalid", 1},
                {"pure Ed25519 of the message", verify_pieces(input, openssl_ed25519_sign(key.evp.get(), message)),
                 "Signature/SignatureInvalid", 1},
                {"one byte short", verify_pieces(input, Bytes(theirs->begin(), theirs->end() - 1)),
                 "Signature/SignatureDataLenRange", 0},
                {"no signature", {data_piece(input)}, "Signature/SignatureDataLenRange", 0},
            };
            // Not const, because each row's pieces are moved into its single run.
            for (auto& check : checks) {
                SCOPED_TRACE(check.name);
                // Taken anew for each row, so that only the difference counts and earlier
                // verifications do not matter.
                const auto before = count_ops("eddsa prehash verify");
                EXPECT_EQ(rt_.run(verify(session_, key.key, form, std::move(check.pieces)), kLongWait), check.outcome);
                EXPECT_EQ(count_ops("eddsa prehash verify") - before, check.sent);
            }
        }
    }
}

// Only the form without a digest is used, as it is the one where the length of the data comes from
// the caller.
TEST_F(EddsaPrehashTest, TheCallersHashMustBeSixtyFourBytes) {
    ASSERT_NO_FATAL_FAILURE(start({"Ed25519ph"}));
    const auto key = ed25519_key();
    const Bytes hash = sha512(pattern(10));
    const auto theirs = sim::noble::ed25519ph_sign(key.seed, hash);
    ASSERT_TRUE(theirs.has_value()) << theirs.error();
    Bytes longer = hash;
    longer.push_back(0);
    // The rows cover 63, 0, 64 and 65 bytes, with 64 and 65 both whole and split, so the total has
    // to count and not the size of a single piece.
    const struct {
        const char* name;
        std::vector<Bytes> pieces;
        std::string signed_;
        std::string verified;
    } rows[] = {
        {"63 bytes", {Bytes(hash.begin(), hash.end() - 1)}, "Data/DataLenRange", "Data/DataLenRange"},
        {"none", {}, "Data/DataLenRange", "Data/DataLenRange"},
        // The piece past 64 bytes is refused, which ends the stream.
        {"64 bytes and one more", {hash, Bytes{0}}, "Data/DataLenRange", "Data/DataLenRange"},
        {"64 bytes in two halves", {Bytes(hash.begin(), hash.begin() + 32), Bytes(hash.begin() + 32, hash.end())}, "ok",
         "verdict 0"},
        {"65 bytes at once", {longer}, "Data/DataLenRange", "Data/DataLenRange"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto signs = count_ops("eddsa prehash sign");
        const auto verifies = count_ops("eddsa prehash verify");
        // The pieces are copied here, since the same row feeds the verification below.
        auto signed_ = rt_.run(sign(session_, key.key, kNoDigest, row.pieces), kLongWait);
        EXPECT_EQ(signed_.what, row.signed_);
        if (signed_.what == "ok") {
            EXPECT_EQ(signed_.signature, *theirs);
        }
        // The signature is the genuine one for the full hash, so a refused row can only be due to
        // the length of the data that follows it.
        std::vector<VerifyMessage> pieces{signature_piece(*theirs)};
        for (const auto& p : row.pieces) pieces.push_back(data_piece(p));
        EXPECT_EQ(rt_.run(verify(session_, key.key, kNoDigest, std::move(pieces)), kLongWait), row.verified);
        // One expectation serves both counters, because in this table a row that signs also
        // verifies, and a row that is refused is refused both ways.
        const std::size_t sent = row.signed_ == "ok" ? 1 : 0;
        EXPECT_EQ(count_ops("eddsa prehash sign") - signs, sent);
        EXPECT_EQ(count_ops("eddsa prehash verify") - verifies, sent);
    }
}

TEST_F(EddsaPrehashTest, TheCalculatorsAnswerTheSignatureLength) {
    ASSERT_NO_FATAL_FAILURE(start({"Ed25519ph"}));
    const auto key = ed25519_key();
    // No signature bytes are due before the final query, hence "0" and then "64". A length of 65
    // is refused even when not final, as more data could never bring it back to 64.
    EXPECT_EQ(rt_.run(sign_lengths(session_, key.key, kNoDigest, {{0, false}, {64, true}, {65, false}}), kLongWait),
              (std::vector<std::string>{"0", "64", "Data/DataLenRange"}));
    // The message is hashed: any length is fine.
    EXPECT_EQ(rt_.run(sign_lengths(session_, key.key, kWithDigest, {{0, false}, {1'000'000, true}}), kLongWait),
              (std::vector<std::string>{"0", "64"}));
}

TEST_F(EddsaPrehashTest, ClustersWithoutTheFeatureRefuseAtSetUp) {
    // Pure Ed25519 alone is enabled, which must not open the prehash operations.
    ASSERT_NO_FATAL_FAILURE(start({"Ed25519"}));
    const auto key = ed25519_key();
    for (const Form& form : {kNoDigest, kWithDigest}) {
        SCOPED_TRACE(form.name);
        // 64 bytes would be a valid hash, so the length cannot be what is refused; the "setup"
        // prefix shows that no stream was opened.
        EXPECT_EQ(rt_.run(sign(session_, key.key, form, {pattern(64)}), kLongWait).what,
                  "setup Provider/OperationNotImplemented");
        EXPECT_EQ(rt_.run(verify(session_, key.key, form, verify_pieces(pattern(64), Bytes(64, 1))), kLongWait),
                  "setup Provider/OperationNotImplemented");
    }
    // The refusal names the operation.
    auto refused = rt_.run(
        [](std::shared_ptr<session::BreltonSession> s, session::HsmKey k) -> awaitable<std::string> {
            // Session and key are parameters and not captures: parameters live in the coroutine's
            // frame, while captures belong to the lambda object and end with it.
            auto streams = co_await s->sign_with_no_digest(std::move(k), std::nullopt);
            // If the stream did open, "opened" lacks the searched text and the expectation below
            // fails.
            co_return streams ? std::string("opened") : streams.error().display();
        }(session_, key.key),
        kLongWait);
    EXPECT_NE(refused.find("Ed25519ph Sign"), std::string::npos) << refused;
    // No key probe was sent for any of the calls above, so the feature is checked before the key.
    EXPECT_EQ(count_ops("eddsa sign probe") + count_ops("eddsa verify probe"), 0u);
}

TEST_F(EddsaPrehashTest, OnlySha512IsADigestForEd25519ph) {
    // The feature is enabled here, so the digest is the only thing left to refuse, and the error
    // is one of the mechanism, not of the provider.
    ASSERT_NO_FATAL_FAILURE(start({"Ed25519ph"}));
    const auto ph_key = ed25519_key();
    const Form sha256{"SHA-256", DigestMechanism::DigestSha256};
    EXPECT_EQ(rt_.run(sign(session_, ph_key.key, sha256, {pattern(10)}), kLongWait).what, "setup Mechanism/MechanismInvalid");
    EXPECT_EQ(rt_.run(verify(session_, ph_key.key, sha256, verify_pieces(pattern(10), Bytes(64, 1))), kLongWait),
              "setup Mechanism/MechanismInvalid");
    EXPECT_EQ(count_ops("eddsa sign probe") + count_ops("eddsa verify probe"), 0u);
}

}  // namespace eddsa_prehash_test
}  // namespace velmora::integration
