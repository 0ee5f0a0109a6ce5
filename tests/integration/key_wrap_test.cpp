// Keys wrapped through a session on two simulated HSMs: every AES key wrap and RSA form
// unwraps with OpenSSL to the original key; the mechanisms' parameter checks, the IV rules,
// the HSM's refusal of an unextractable key and of a key whose class the mechanism cannot
// wrap; the AES wrap contexts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "ecdsa_keys.hpp"
#include "key_wrap_fixture.hpp"
#include "quorum_approver.hpp"
#include "rsa_keys.hpp"
#include "session/core/quorum_services.hpp"
#include "session/mechanisms/wrap_derive/wrap_key.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "sim/object_store.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_matchers.hpp"

namespace velmora::integration {
namespace key_wrap_test {

using test_support::HasBlock;
using test_support::IsError;

using namespace key_wrap_fixture;
using rsa_keys::pkcs8_of;
using core::HashAlgorithm;
using session::WrapKeyErrorKind;
namespace wm = session::wrap_mechanism;
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// One number ties the approval test together: tokens are issued for this service, and the
// session's tracker is asked for this service. If the two differed, the tracker lookups would look
// at another entry and prove nothing.
constexpr std::uint32_t kManageKey = 6;

// OpenSSL's AES key unwrap: "AES-256-WRAP" (RFC 3394, with `iv`) or "AES-256-WRAP-PAD" (RFC 5649).
std::optional<Bytes> openssl_unwrap(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in) {
    // Both the fetched cipher and the context are owned here. They are freed by hand before the
    // result is looked at, so a failed unwrap releases them too.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // OpenSSL allows wrap-mode ciphers on a context only with this flag, so it is set before the
    // init call.
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // An unwrap gives fewer bytes than it takes, so the extra 16 are slack: a 32-byte wrapped key
    // gets a 48-byte buffer and fills 24 bytes of it.
    Bytes out(in.size() + 16);
    int len = 0;
    int fin = 0;
    // The chain stops at the first call that fails. An empty `iv` becomes a null pointer, which
    // leaves OpenSSL with the cipher's own default. Unwrapping checks integrity, so a wrong key,
    // IV or altered input ends in nullopt and not in wrong bytes.
    const bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data()) == 1 &&
                    EVP_DecryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
                    EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok) return std::nullopt;
    // Update and final each report their own count, and the sum is the true length. Without the
    // cut the slack would stay on the end and break the comparisons with the original key.
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}

// `md` is read only when `oaep` is true, so PKCS#1 v1.5 callers may pass null. One digest serves
// both OAEP and its MGF1, which fits mechanisms whose two digests are equal, the only ones the
// callers decrypt.
std::optional<Bytes> openssl_rsa_decrypt(EVP_PKEY* key, bool oaep, const EVP_MD* md, const Bytes& in) {
    // The smart pointer frees the context on each of the early returns below.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (EVP_PKEY_decrypt_init(ctx.get()) != 1) return std::nullopt;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) != 1) return std::nullopt;
    if (oaep && (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1)) {
        return std::nullopt;
    }
    std::size_t length = 0;
    // With a null output OpenSSL only reports how much room is needed. For a 2048-bit key that is
    // at most 256 bytes.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, in.data(), in.size()) != 1) return std::nullopt;
    Bytes out(length);
    // This call replaces `length` with the real size of the clear text, for example 24 for the
    // payload, and the buffer is then cut to it.
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, in.data(), in.size()) != 1) return std::nullopt;
    out.resize(length);
    return out;
}

// Undoes padding to 8-byte blocks, where the last byte gives the number of bytes added. A 24-byte
// key is already whole blocks, so it gets a full extra block of eight 0x08 bytes: 32 bytes come
// in, the last byte says 8, and 24 go out.
std::optional<Bytes> strip_pkcs5(Bytes d) {
    // The empty check has to come first, because back() on an empty vector is undefined. Once
    // these checks pass, the size is at least 8 and the count at most 8, so the subtraction below
    // cannot wrap.
    if (d.empty() || d.size() % 8 != 0 || d.back() == 0 || d.back() > 8) return std::nullopt;
    d.resize(d.size() - d.back());
    return d;
}

// Adds a one-call wrap without approvals and the two key values the tests share. The clear values
// stay at hand here so that OpenSSL can unwrap outside the HSM and the result can be compared.
class KeyWrapTest : public KeyWrapSuite {
protected:
    // The mechanisms here answer no IV beside the wrapped key.
    std::expected<Bytes, session::WrapKeyError> wrap(session::WrapMechanism m, std::uint64_t wrapping,
                                                      std::uint64_t target) {
        // The braces are empty approvals. Tests that need an approval call the session's wrap_key
        // directly.
        auto out = rt_.run(session_->wrap_key(std::move(m), key(wrapping), key(target), {}), kLongWait);
        if (!out) return std::unexpected(std::move(out.error()));
        // An EXPECT is used because GoogleTest's fatal assertions return void and cannot stand in
        // a function that returns a value.
        EXPECT_FALSE(out->iv.has_value());
        return std::move(out->wrapped_key);
    }

    // 32 bytes, to match the AES-256 cipher names given to openssl_unwrap.
    const Bytes kek_ = Bytes(32, 0x3C);
    // 24 bytes, a multiple of 8, because RFC 3394 without padding takes only whole 8-byte blocks.
    // A length such as 20 would break the no-padding cases.
    const Bytes payload_ = Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,
                                 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
};

// Each row wraps in the HSM and unwraps in OpenSSL, so a mistake shared by the session and its own
// unwrap could not hide. For the 24-byte payload the wrapped sizes are 32 bytes without padding,
// 40 with PKCS#5 and 32 with zero padding.
TEST_F(KeyWrapTest, AesKeyWrapFormsUnwrapWithOpenSsl) {
    const std::uint64_t kek = aes_on_both(kek_, true);
    // The private key is marked extractable because the HSM refuses to wrap a key that is not.
    const auto rsa = rsa_keys::rsa_pair_on_both(*cluster_, rsa_keys::rsa_key(2048), {},
                                                {{sim::attr::kExtractable, std::uint64_t{1}}});
    // An RSA private key comes out of the unwrap as its PKCS#8 DER, so that encoding is the
    // expected clear text.
    const Bytes rsa_der = pkcs8_of(rsa_keys::rsa_key(2048).get());
    // Eight bytes of 0xA6 are the default IV of RFC 3394. Rows that give no IV and rows that give
    // this one must both unwrap with it.
    const Bytes a6(8, 0xA6);
    // `iv` and `cipher` tell OpenSSL how to unwrap, not the session how to wrap. An empty `iv`
    // picks the cipher's default, and `pkcs5` says that padding is still on the key after the AES
    // unwrap.
    const struct {
        const char* what;
        session::WrapMechanism mechanism;
        bool rsa_target;
        const char* cipher;
        Bytes iv;
        bool pkcs5;
    } cases[] = {
        {"no padding", wm::AesNoPadding{}, false, "AES-256-WRAP", a6, false},
        {"no padding, the default IV given", wm::AesNoPadding{a6}, false, "AES-256-WRAP", a6, false},
        {"PKCS#5 padding", wm::AesPkcs5Padding{}, false, "AES-256-WRAP", a6, true},
        {"PKCS#5 padding of an RSA key", wm::AesPkcs5Padding{a6}, true, "AES-256-WRAP", a6, true},
        {"zero padding (RFC 5649)", wm::AesZeroPadding{}, false, "AES-256-WRAP-PAD", {}, false},
        {"zero padding of an RSA key", wm::AesZeroPadding{}, true, "AES-256-WRAP-PAD", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // AES rows wrap a newly imported key each time, while the RSA rows share the one pair made
        // above.
        const std::uint64_t target = c.rsa_target ? rsa.private_handle : aes_on_both(payload_, true);
        auto wrapped = wrap(c.mechanism, kek, target);
        ASSERT_TRUE(wrapped.has_value()) << wrapped.error().debug();
        auto clear = openssl_unwrap(c.cipher, kek_, c.iv, *wrapped);
        ASSERT_TRUE(clear.has_value());
        // RFC 3394 knows nothing of PKCS#5, so the padding survives the unwrap and is removed
        // here. Bad padding gives nullopt, which is why `clear` is asserted a second time before
        // it is read.
        if (c.pkcs5) clear = strip_pkcs5(std::move(*clear));
        ASSERT_TRUE(clear.has_value());
        EXPECT_EQ(*clear, c.rsa_target ? rsa_der : payload_);
    }
}

// The public half wraps inside the HSM and the private half unwraps in OpenSSL. The pair therefore
// needs no extractable attribute here: only the AES payload leaves the HSM.
TEST_F(KeyWrapTest, RsaFormsUnwrapWithOpenSsl) {
    const auto pair = rsa_keys::rsa_pair_on_both(*cluster_, rsa_keys::rsa_key(2048), {}, {});
    EVP_PKEY* rsa = rsa_keys::rsa_key(2048).get();
    const struct {
        const char* what;
        session::WrapMechanism mechanism;
        // Digest for OAEP and for its MGF1. Null marks the PKCS#1 v1.5 row and picks that padding
        // in the decrypt below.
        const EVP_MD* md;
    } cases[] = {
        {"PKCS#1 v1.5", wm::RsaPkcs{}, nullptr},
        {"OAEP SHA-1", wm::RsaOaep{HashAlgorithm::Sha1, HashAlgorithm::Sha1}, EVP_sha1()},
        {"OAEP SHA-384", wm::RsaOaep{HashAlgorithm::Sha384, HashAlgorithm::Sha384}, EVP_sha384()},
        {"RSA-AES SHA-224", wm::RsaAes{256, HashAlgorithm::Sha224, HashAlgorithm::Sha224}, EVP_sha224()},
        {"RSA-AES SHA-256", wm::RsaAes{256, HashAlgorithm::Sha256, HashAlgorithm::Sha256}, EVP_sha256()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t target = aes_on_both(payload_, true);
        auto wrapped = wrap(c.mechanism, pair.public_handle, target);
        ASSERT_TRUE(wrapped.has_value()) << wrapped.error().debug();
        std::optional<Bytes> clear;
        // RSA-AES output is two parts joined: a temporary AES key under RSA-OAEP, as long as the
        // modulus, and then the payload wrapped with that key. With a 2048-bit modulus and the
        // 24-byte payload that is 256 + 32 = 288 bytes.
        if (std::holds_alternative<wm::RsaAes>(c.mechanism)) {
            const std::size_t modulus = static_cast<std::size_t>(EVP_PKEY_get_size(rsa));
            // Guards the iterator arithmetic below, which would run past the end of a shorter
            // result.
            ASSERT_GT(wrapped->size(), modulus);
            const auto temp = openssl_rsa_decrypt(rsa, true, c.md, Bytes(wrapped->begin(), wrapped->begin() + modulus));
            ASSERT_TRUE(temp.has_value());
            // The 256 in the mechanism is in bits, so the temporary key has 32 bytes.
            EXPECT_EQ(temp->size(), 32u) << "a 256-bit temporary key";
            // The second part uses the padded AES wrap of RFC 5649 with its default IV, hence the
            // empty one.
            clear = openssl_unwrap("AES-256-WRAP-PAD", *temp, {}, Bytes(wrapped->begin() + modulus, wrapped->end()));
        } else {
            // Without a temporary key the whole output is one RSA block that holds the payload
            // itself.
            clear = openssl_rsa_decrypt(rsa, c.md != nullptr, c.md, *wrapped);
        }
        ASSERT_TRUE(clear.has_value());
        EXPECT_EQ(*clear, payload_);
    }
}

// Refused before any approval is made or anything is sent.
TEST_F(KeyWrapTest, ParameterAndIvRefusalsSendNothing) {
    const std::uint64_t kek = aes_on_both(kek_, true);
    const std::uint64_t target = aes_on_both(payload_, true);
    const Bytes a6(8, 0xA6);
    // `text` is compared with display() only when it is not empty, so the two digest rows check
    // the kind alone. The other texts quote the value the mechanism takes, not the one passed: a
    // zero IV for AesNoPadding is answered with eight a6 bytes.
    const struct {
        const char* what;
        session::WrapMechanism mechanism;
        WrapKeyErrorKind kind;
        std::string text;
    } cases[] = {
        {"RSA-AES with a 128-bit key", wm::RsaAes{128, HashAlgorithm::Sha256, HashAlgorithm::Sha256},
         WrapKeyErrorKind::InvalidAesKeySize, "Invalid AES key size: 256"},
        {"RSA-OAEP with another MGF digest", wm::RsaOaep{HashAlgorithm::Sha256, HashAlgorithm::Sha1},
         WrapKeyErrorKind::UnsupportedMaskGenerationFunctionForDigest, ""},
        {"RSA-AES with another MGF digest", wm::RsaAes{256, HashAlgorithm::Sha256, HashAlgorithm::Sha512},
         WrapKeyErrorKind::UnsupportedMaskGenerationFunctionForDigest, ""},
        {"zero padding with a zero IV", wm::AesZeroPadding{Bytes(8, 0)}, WrapKeyErrorKind::InvalidIV,
         "Invalid IV [] for AesZeroPad wrapping"},
        {"no padding with a zero IV", wm::AesNoPadding{Bytes(8, 0)}, WrapKeyErrorKind::InvalidIV,
         "Invalid IV [a6a6a6a6a6a6a6a6] for AesNoPad wrapping"},
        {"PKCS#5 padding with a short IV", wm::AesPkcs5Padding{Bytes(7, 0xA6)}, WrapKeyErrorKind::InvalidIV,
         "Invalid IV [a6a6a6a6a6a6a6a6] for AesPkcsPad wrapping"},
    };
    // The RSA rows are given the AES key as wrapping key too. It makes no difference, since the
    // parameters are refused before that key is put to use.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto wrapped = wrap(c.mechanism, kek, target);
        ASSERT_THAT(wrapped, IsError(c.kind));
        if (!c.text.empty()) {
            EXPECT_EQ(wrapped.error().display(), c.text);
        }
    }
    // An absolute zero works because nothing earlier in this test wraps successfully or reaches
    // the HSM with a wrap.
    EXPECT_EQ(received(kWrapOpcode), 0u);
}

// Three errors from three places: the HSM's refusal of the target, its refusal of an unknown
// handle, and an approval that fails before the wrap is sent.
TEST_F(KeyWrapTest, HsmRefusalsAndApprovalsAreTheWrapsErrors) {
    const std::uint64_t kek = aes_on_both(kek_, true);
    {
        SCOPED_TRACE("an unextractable key");
        auto wrapped = wrap(wm::AesPkcs5Padding{}, kek, aes_on_both(payload_, false));
        EXPECT_THAT(wrapped, IsError(WrapKeyErrorKind::KeyUnextractable));
    }
    {
        SCOPED_TRACE("a key no HSM holds");
        // No object was imported under this handle, so the HSM answers that the handle is invalid.
        auto wrapped = wrap(wm::AesPkcs5Padding{}, kek, 0x7777);
        ASSERT_FALSE(wrapped.has_value());
        EXPECT_EQ(wrapped.error().debug(), "KeyUsage(KeyHandleInvalid)");
    }
    {
        SCOPED_TRACE("an approval the session cannot make yet");
        // The blocks above have already sent wraps, so the count is compared with its value here
        // and not with zero.
        const std::size_t before = received(kWrapOpcode);
        session::WrapApprovals approvals;
        // Three arbitrary bytes stand where real approval data would be, with nothing in the
        // second member.
        approvals.first = core::QuorumApproval{secret_alloc::SecretVec::copy_of(Bytes{1, 2, 3}), {}};
        auto wrapped = rt_.run(session_->wrap_key(wm::AesPkcs5Padding{}, key(kek), key(aes_on_both(payload_, true)),
                                                  std::move(approvals)),
                               kLongWait);
        EXPECT_THAT(wrapped, IsError(WrapKeyErrorKind::Approval));
        EXPECT_EQ(received(kWrapOpcode), before);
    }
}

// An approval serves the one wrap it was given for: an IV refused approves nothing, a
// wrap the HSM refuses withdraws it (tokens deleted, the session's record gone), a wrap
// without one leaves the session's manage-key approval alone. The session's approvals for
// other operations outlive every wrap.
TEST_F(KeyWrapTest, AnApprovalLastsOnlyForItsWrap) {
    // The test follows two things through each wrap: the tokens the HSMs hold and the approvals
    // the session's tracker records. Both must be back where they were once an approval has been
    // used or withdrawn.
    quorum_approver::QuorumApprover approver("approver1");
    // The approver has to exist on both HSMs, because each of them issues a token for the same
    // approval.
    for (std::size_t i = 0; i < 2; ++i) cluster_->mgmt(i).add_user(approver.sim_user());
    log_in(codec::UserType::QX_CRYPTO_USER, approver.name());
    const std::uint64_t kek = aes_on_both(kek_, true);
    // Gets new tokens for this target and signs them. Each wrap needs its own call, since a wrap
    // that uses an approval also uses up its tokens.
    const auto approval_for = [&](std::uint64_t target) {
        const auto tokens = quorum_approver::issued_tokens(rt_, {members_[0], members_[1]}, kManageKey, target,
                                                           approver.name());
        session::WrapApprovals approvals;
        approvals.first = quorum_approver::approval_of(tokens, approver.sign(tokens));
        return approvals;
    };
    const auto manage_key_approved = [&] {
        return session_->internal().approved_quorum_token_tracker.get(kManageKey).has_value();
    };
    // The sum over both HSMs, so one approval adds two.
    const auto tokens_held = [&] { return cluster_->mgmt(0).token_count() + cluster_->mgmt(1).token_count(); };
    auto& tracker = session_->internal().approved_quorum_token_tracker;
    // Only the presence of these entries is tested, so empty approvals will do. A wrap that
    // cleared the whole tracker would lose them and fail others_kept.
    for (const std::uint32_t other : {session::kUseKeyQuorumService, session::kSetPartitionDataQuorumService}) {
        tracker.insert(other, core::QuorumApproval{});
    }
    const auto others_kept = [&] {
        return tracker.get(session::kUseKeyQuorumService).has_value() &&
               tracker.get(session::kSetPartitionDataQuorumService).has_value();
    };
    const struct {
        const char* what;
        session::WrapMechanism mechanism;
        bool extractable;
        WrapKeyErrorKind kind;
        // Two remain when the IV is refused, because the approval never reached an HSM. None
        // remain when the HSM refused the wrap, because the withdrawal deletes them.
        std::size_t tokens_left;  // the two tokens issued for the case
    } refusals[] = {
        {"zero padding with an IV", wm::AesZeroPadding{Bytes(8, 0)}, true, WrapKeyErrorKind::InvalidIV, 2},
        {"an unextractable key", wm::AesPkcs5Padding{}, false, WrapKeyErrorKind::KeyUnextractable, 0},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        const std::uint64_t target = aes_on_both(payload_, c.extractable);
        // Taken before approval_for issues the new tokens, so the difference counts what is left
        // of those two. Tokens left by the first row are already part of the second row's start:
        // from 0 the total goes to 2, then to 4 and back to 2, giving differences of 2 and 0.
        const std::size_t before = tokens_held();
        auto wrapped = rt_.run(session_->wrap_key(c.mechanism, key(kek), key(target), approval_for(target)), kLongWait);
        EXPECT_THAT(wrapped, IsError(c.kind));
        EXPECT_FALSE(manage_key_approved());
        EXPECT_EQ(tokens_held() - before, c.tokens_left);
        EXPECT_TRUE(others_kept());
    }

    const std::uint64_t target = aes_on_both(payload_, true);
    const std::size_t before = tokens_held();
    auto used = rt_.run(session_->wrap_key(wm::AesPkcs5Padding{}, key(kek), key(target), approval_for(target)), kLongWait);
    ASSERT_TRUE(used.has_value()) << used.error().display();
    EXPECT_FALSE(manage_key_approved());
    EXPECT_EQ(tokens_held(), before) << "the wrap's tokens were deleted";
    EXPECT_TRUE(others_kept()) << "the wrap used its own approval only";

    // Put in by hand, so the wrap below, which carries no approval, finds one it did not make and
    // must leave alone.
    session_->internal().approved_quorum_token_tracker.insert(kManageKey, core::QuorumApproval{});
    ASSERT_TRUE(wrap(wm::AesPkcs5Padding{}, kek, target).has_value());
    EXPECT_TRUE(manage_key_approved()) << "a wrap that used no approval withdraws none";
}

// An HSM that finds the key type inconsistent does not say which key; the class of the key
// to wrap, read after the refusal, says what may not be wrapped.
TEST_F(KeyWrapTest, InconsistentKeyTypeIsJudgedByTheClassOfTheKeyToWrap) {
    const std::uint64_t kek = aes_on_both(kek_, true);
    const auto pair = rsa_keys::rsa_pair_on_both(*cluster_, rsa_keys::rsa_key(2048), {},
                                                 {{sim::attr::kExtractable, std::uint64_t{1}}});
    const std::string refused = "Key type is inconsistent with this operation. Internal error code: 0x00000118";
    // Keeps only error-level records of the wrap's own log target, in order, so lines from other
    // parts do not disturb the exact comparison.
    const auto errors = [this] {
        std::vector<std::string> out;
        for (const auto& r : logs_.records()) {
            if (r.target == session::kWrapKeyTarget && r.level == spdlog::level::err) out.push_back(r.message);
        }
        return out;
    };
    // Reads may go out under either of two opcodes, so both are counted.
    const auto attribute_reads = [this] { return received(0x13) + received(0x14); };
    const struct {
        const char* what;
        session::WrapMechanism mechanism;
        std::uint64_t wrapping;
        std::uint64_t target;
        std::string error;
        // The HSM's refusal comes first. The plain RSA forms add a line of their own about secret
        // keys, while AES wrap and RSA-AES do not, since those can also carry private keys.
        std::vector<std::string> lines;
    } cases[] = {
        {"a private key under RSA-OAEP", wm::RsaOaep{HashAlgorithm::Sha256, HashAlgorithm::Sha256}, pair.public_handle,
         pair.private_handle, "UnsupportedPayloadKeyClass(PrivateKey)",
         {refused, "RSA OAEP can only be performed on a secret key."}},
        {"a private key under RSA PKCS#1 v1.5", wm::RsaPkcs{}, pair.public_handle, pair.private_handle,
         "UnsupportedPayloadKeyClass(PrivateKey)", {refused, "RSA PKCS can only be performed on a secret key."}},
        {"a public key under AES key wrap", wm::AesPkcs5Padding{}, kek, pair.public_handle,
         "UnsupportedPayloadKeyClass(PublicKey)", {refused}},
        {"a public key under RSA-AES", wm::RsaAes{256, HashAlgorithm::Sha256, HashAlgorithm::Sha256},
         pair.public_handle, pair.public_handle, "UnsupportedPayloadKeyClass(PublicKey)", {refused}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is cleared for each row, otherwise the lines of earlier rows would be compared
        // as well.
        logs_.clear();
        const std::size_t reads = attribute_reads();
        auto wrapped = wrap(c.mechanism, c.wrapping, c.target);
        ASSERT_FALSE(wrapped.has_value());
        EXPECT_EQ(wrapped.error().debug(), c.error);
        EXPECT_EQ(errors(), c.lines);
        // Asks only for at least one read, so the number of attribute requests may change without
        // breaking the test.
        EXPECT_GT(attribute_reads(), reads);
    }
    EXPECT_EQ(wrap(wm::RsaPkcs{}, pair.public_handle, pair.private_handle).error().display(),
              "Keys of class PrivateKey cannot be wrapped");
    {
        SCOPED_TRACE("another refusal reads no attribute");
        // An unextractable key is already a clear answer. The class lookup belongs to the
        // inconsistent-type refusal alone, so the count must stay equal.
        const std::size_t reads = attribute_reads();
        auto wrapped = wrap(wm::RsaPkcs{}, pair.public_handle, aes_on_both(payload_, false));
        EXPECT_THAT(wrapped, IsError(WrapKeyErrorKind::KeyUnextractable));
        EXPECT_EQ(attribute_reads(), reads);
    }
    {
        // The HSM reports a certificate's class by a number the provider does not read.
        SCOPED_TRACE("a class that cannot be read");
        sim::SimObject certificate;
        certificate.object_class = 1;
        certificate.attributes[sim::attr::kClass] = std::uint64_t{1};
        // The first HSM gives the handle, and the second must accept the object under that same
        // handle. Otherwise the wrap's result would depend on which HSM served it.
        certificate.handle = cluster_->store(0).restore(certificate, nullptr, {});
        ASSERT_EQ(cluster_->store(1).restore(certificate, nullptr, {}), certificate.handle);
        auto wrapped = wrap(wm::AesNoPadding{}, kek, certificate.handle);
        // When the class lookup itself fails, its error is what the caller gets: a Provider error
        // around an InternalError, whose text names the class number 1.
        ASSERT_THAT(wrapped, IsError(WrapKeyErrorKind::Provider,
                                     HasBlock<core::ProviderError>(IsError(core::ProviderErrorKind::InternalError))));
        EXPECT_THAT(wrapped.error().display(), ::testing::HasSubstr("The object id (1) supplied to the function is unsupported."));
    }
}

TEST_F(KeyWrapTest, AesWrapContextsSendTheirDefaultIv) {
    const std::uint64_t kek = aes_on_both(kek_, true);
    const struct {
        const char* what;
        std::unique_ptr<session::WrapKeyContext> context;
        // What the context reports as its IV. The zero-padding context reports eight zero bytes,
        // although the same bytes given explicitly to AesZeroPadding are refused as an invalid IV.
        Bytes iv;
        const char* cipher;
        bool pkcs5;
    } cases[] = {
        {"no padding", session_->aes_no_padding_wrap_context(), Bytes(8, 0xA6), "AES-256-WRAP", false},
        {"PKCS#5 padding", session_->aes_pkcs5_padding_wrap_context(), Bytes(8, 0xA6), "AES-256-WRAP", true},
        {"zero padding", session_->aes_zero_padding_wrap_context(), Bytes(8, 0), "AES-256-WRAP-PAD", false},
    };
    // Taken by reference because the rows hold unique_ptrs and cannot be copied.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.context->iv(), std::optional<Bytes>(c.iv));
        EXPECT_EQ(c.context->block_size(), 16);
        const std::uint64_t target = aes_on_both(payload_, true);
        auto wrapped = rt_.run(c.context->wrap(key(kek), key(target)), kLongWait);
        ASSERT_TRUE(wrapped.has_value()) << wrapped.error().debug();
        // The condition groups as (pkcs5 or first byte 0xA6) ? iv : empty. The zero-padding row
        // therefore unwraps with OpenSSL's default and not with the zeros the context reports.
        auto clear = openssl_unwrap(c.cipher, kek_, c.pkcs5 || c.iv[0] == 0xA6 ? c.iv : Bytes{}, *wrapped);
        ASSERT_TRUE(clear.has_value());
        if (c.pkcs5) clear = strip_pkcs5(std::move(*clear));
        // Comparing optionals lets bad padding fail the check without reading an empty value.
        EXPECT_EQ(clear, std::optional<Bytes>(payload_));
    }
    {
        SCOPED_TRACE("a wrap never awaited sends nothing");
        const std::size_t before = received(kWrapOpcode);
        // wrap() only builds a coroutine, and its work starts when it is awaited. The inner block
        // destroys it unstarted, so the choice of keys has no effect.
        auto context = session_->aes_no_padding_wrap_context();
        { auto never = context->wrap(key(kek), key(kek)); }
        EXPECT_EQ(received(kWrapOpcode), before);
    }
}

}  // namespace key_wrap_test
}  // namespace velmora::integration
