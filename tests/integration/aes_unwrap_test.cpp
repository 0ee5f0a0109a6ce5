// AES-wrapped keys unwrapped through a session into new keys of two simulated HSMs: keys
// wrapped by OpenSSL (RFC 3394 without and with PKCS#5 padding, RFC 5649) become HSM keys
// holding the original material on both nodes; the key type and class rules, the IV rules,
// a wrapped key the HSM refuses, and a new key deleted again when its quorum token stays.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "ecdsa_keys.hpp"
#include "key_wrap_fixture.hpp"
#include "quorum_approver.hpp"
#include "rsa_keys.hpp"
#include "session/mechanisms/wrap_derive/aes_unwrap.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_matchers.hpp"

namespace velmora::integration {
namespace aes_unwrap_test {

using test_support::IsError;

using namespace key_wrap_fixture;
using rsa_keys::pkcs8_of;
using core::Attribute;
using core::AttributeTag;
using core::KeyType;
using core::ObjectClass;
using session::UnwrapErrorKind;
// The limit given to every rt_.run call in this file.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// Used both when tokens are issued and when the session's approval tracker is searched. The two
// uses must agree, or the tracker checks would look at the wrong entry.
constexpr std::uint32_t kManageKey = 6;

// OpenSSL's AES key wrap: "AES-256-WRAP" with `iv` (RFC 3394) or "AES-256-WRAP-PAD" (RFC 5649).
Bytes openssl_wrap(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // The wrap adds an 8-byte block, and the padded form first fills the input up to a multiple of
    // 8. 33 bytes become 40 + 8 = 48, so 16 spare bytes are always enough.
    Bytes out(in.size() + 16);
    int len = 0;
    int fin = 0;
    // An empty iv is passed as null, which leaves the cipher's default in place. The calls are
    // chained, so the first failure skips the rest and len and fin are not used for the result.
    const bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data()) == 1 &&
                    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    EXPECT_TRUE(ok);
    // A failed wrap is reported by the EXPECT above and yields an empty vector, so the test
    // carries on with no wrapped data.
    out.resize(ok ? static_cast<std::size_t>(len + fin) : 0);
    return out;
}

// Always adds between 1 and 8 bytes, each holding the number added. 5 bytes gain three bytes of 3,
// and a 32-byte key gains a full block of eight 8s. The result is a multiple of 8, which the
// unpadded wrap requires of its input.
Bytes pkcs5(Bytes d) {
    const std::size_t n = 8 - d.size() % 8;
    d.insert(d.end(), n, static_cast<std::uint8_t>(n));
    return d;
}

// Gives both nodes a wrapping key whose bytes the test knows, so OpenSSL can wrap under it outside
// the HSM and the session can unwrap inside.
class AesUnwrapTest : public KeyWrapSuite {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(KeyWrapSuite::SetUp());
        const auto h = cluster_->store(0).import_secret(sim::kKeyTypeAes, kek_, {});
        ASSERT_TRUE(h.has_value());
        // Node 1 receives the object as node 0 holds it, and the returned handle must be the same.
        // One handle then names the wrapping key on either node, which kek() relies on.
        ASSERT_EQ(cluster_->store(1).restore(*cluster_->store(0).object(*h), nullptr, kek_), *h);
        kek_handle_ = *h;
    }
    session::HsmKey kek() { return ecdsa_keys::persistent_key(*cluster_, kek_handle_); }
    // Each unwrap consumes its builder, so the tests ask for a new one each time. The Token
    // attribute is set to true for every key made this way, in line with the check that the result
    // is persistent.
    session::AesUnwrapKeyBuilder builder(codec::WrapMechanism padding, KeyType type, ObjectClass cls) {
        auto b = session::new_aes_unwrap_key_builder(session_, padding, type, cls, std::nullopt);
        EXPECT_TRUE(b.has_value());
        EXPECT_TRUE(b->key.attribute_template_builder.validate_attribute(Attribute::of<AttributeTag::Token>(true)));
        return std::move(*b);
    }

    // 32 bytes long, because openssl_wrap is always called with an AES-256 cipher name.
    const Bytes kek_ = Bytes(32, 0x4B);
    // Valid only after SetUp has imported the key.
    std::uint64_t kek_handle_ = 0;
};

// Each case wraps known material with OpenSSL, unwraps it through the session and then reads the
// new key from each node's store.
TEST_F(AesUnwrapTest, KeysWrappedByOpenSslBecomeHsmKeysOnBothNodes) {
    const Bytes aes(32, 0x21);
    // The default IV of RFC 3394. Handing it to OpenSSL while the session gets no IV shows that
    // the session falls back to the same value.
    const Bytes a6(8, 0xA6);
    const Bytes custom{1, 2, 3, 4, 5, 6, 7, 8};
    EVP_PKEY* rsa = rsa_keys::rsa_key(2048).get();
    // iv is what the session is given, while wrapped was made with the IV that should match it.
    // For PKCS#5 the test pads the key itself and uses the plain wrap, so the unwrap has to strip
    // that padding: 32 bytes are padded to 40 and wrapped to 48, and 32 must come back.
    const struct {
        const char* what;
        codec::WrapMechanism padding;
        KeyType type;
        std::optional<codec::KeyWrapIv> iv;
        Bytes wrapped;
    } cases[] = {
        {"no padding, no IV", codec::WrapMechanism::AesNoPad, KeyType::Aes, std::nullopt,
         openssl_wrap("AES-256-WRAP", kek_, a6, aes)},
        {"no padding, the default IV", codec::WrapMechanism::AesNoPad, KeyType::Aes, codec::KeyWrapIv{0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6},
         openssl_wrap("AES-256-WRAP", kek_, a6, aes)},
        {"PKCS#5 padding, the default IV", codec::WrapMechanism::AesPkcsPad, KeyType::Aes, std::nullopt,
         openssl_wrap("AES-256-WRAP", kek_, a6, pkcs5(aes))},
        {"PKCS#5 padding, a caller's IV", codec::WrapMechanism::AesPkcsPad, KeyType::Aes, codec::KeyWrapIv{1, 2, 3, 4, 5, 6, 7, 8},
         openssl_wrap("AES-256-WRAP", kek_, custom, pkcs5(aes))},
        {"zero padding", codec::WrapMechanism::AesZeroPad, KeyType::Aes, std::nullopt,
         openssl_wrap("AES-256-WRAP-PAD", kek_, {}, aes)},
        {"zero padding, an RSA private key", codec::WrapMechanism::AesZeroPad, KeyType::Rsa, std::nullopt,
         openssl_wrap("AES-256-WRAP-PAD", kek_, {}, pkcs8_of(rsa))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The class has to suit the key type, as no builder is given for an RSA secret key or an
        // AES private key.
        const ObjectClass cls = c.type == KeyType::Rsa ? ObjectClass::PrivateKey : ObjectClass::SecretKey;
        auto key = rt_.run(session::unwrap_aes_key(builder(c.padding, c.type, cls), kek(), c.wrapped, c.iv, std::nullopt),
                           kLongWait);
        ASSERT_TRUE(key.has_value()) << key.error().debug();
        ASSERT_NE(key->persistent(), nullptr);
        const std::uint64_t handle = key->handle();
        // The same handle is looked up on both nodes, so a key that reached only one of them, or
        // got another handle there, fails the test.
        for (std::size_t node = 0; node < 2; ++node) {
            SCOPED_TRACE("node " + std::to_string(node));
            if (c.type == KeyType::Rsa) {
                const auto held = cluster_->store(node).evp_pkey(handle);
                ASSERT_NE(held, nullptr);
                // OpenSSL compares the public parts here. That the private part works too is shown
                // by the signing test that follows.
                EXPECT_EQ(EVP_PKEY_eq(held.get(), rsa), 1);
            } else {
                // Compared with the unpadded key, so padding left over from the unwrap would show
                // up as extra bytes.
                EXPECT_EQ(cluster_->store(node).secret_bytes(handle), std::optional<Bytes>(aes));
            }
        }
    }
}

// The unwrapped RSA key signs on the HSM; OpenSSL verifies with the original key.
TEST_F(AesUnwrapTest, UnwrappedRsaKeySignsForTheOriginalPublicKey) {
    EVP_PKEY* rsa = rsa_keys::rsa_key(2048).get();
    auto key = rt_.run(session::unwrap_aes_key(builder(codec::WrapMechanism::AesZeroPad, KeyType::Rsa, ObjectClass::PrivateKey),
                                               kek(), openssl_wrap("AES-256-WRAP-PAD", kek_, {}, pkcs8_of(rsa)),
                                               std::nullopt, std::nullopt),
                       kLongWait);
    ASSERT_TRUE(key.has_value()) << key.error().debug();
    const Bytes message{'u', 'n', 'w', 'r', 'a', 'p', 'p', 'e', 'd'};
    // Only the matching private key can make a signature that the original key verifies, so this
    // proves the unwrapped private material without reading it out of the HSM.
    auto signature = rt_.run(sign_sha256(session_, *key, message), kLongWait);
    ASSERT_TRUE(signature.has_value());
    expect_openssl_verifies_sha256(rsa, message, *signature);
}

// Checks unsupported pairs first and then the supported ones: AES, triple-DES and generic secrets
// as secret keys, EC and RSA as private keys.
TEST_F(AesUnwrapTest, UnsupportedKeyTypeAndClassGetNoBuilder) {
    const struct {
        KeyType type;
        ObjectClass cls;
        codec::WrapMechanism padding;
        // Null where only the kind of error is checked and not its wording.
        const char* text;
    } cases[] = {
        {KeyType::Rsa, ObjectClass::SecretKey, codec::WrapMechanism::AesNoPad,
         "The combination of KeyType Rsa and ObjectClass SecretKey is not supported for AES no padding Unwrap"},
        {KeyType::Aes, ObjectClass::PrivateKey, codec::WrapMechanism::AesPkcsPad, nullptr},
        {KeyType::Ec, ObjectClass::PublicKey, codec::WrapMechanism::AesZeroPad, nullptr},
        {KeyType::MlDsa, ObjectClass::PrivateKey, codec::WrapMechanism::AesNoPad, nullptr},
    };
    for (const auto& c : cases) {
        auto b = session::new_aes_unwrap_key_builder(session_, c.padding, c.type, c.cls, std::nullopt);
        ASSERT_THAT(b,
                    IsError(session::UnwrapTargetErrorKind::KeyTypeObjectClassNotSupported)) << core::name_of(c.type);
        if (c.text != nullptr) {
            EXPECT_EQ(b.error().display(), c.text);
        }
    }
    for (const auto type : {KeyType::Aes, KeyType::Des3, KeyType::GenericSecret}) {
        EXPECT_TRUE(session::new_aes_unwrap_key_builder(session_, codec::WrapMechanism::AesNoPad, type,
                                                        ObjectClass::SecretKey, std::nullopt)
                        .has_value());
    }
    for (const auto type : {KeyType::Ec, KeyType::Rsa}) {
        EXPECT_TRUE(session::new_aes_unwrap_key_builder(session_, codec::WrapMechanism::AesNoPad, type,
                                                        ObjectClass::PrivateKey, std::nullopt)
                        .has_value());
    }
}

// The three refusals share one object count, taken before them and compared after the last. The
// count of unwrap requests also runs on from block to block, so their order matters: it is 0 after
// the first, 1 after the second and still 1 after the third.
TEST_F(AesUnwrapTest, RefusalsLeaveNoKeyBehind) {
    const Bytes aes(32, 0x21);
    const std::size_t before = objects();
    {
        SCOPED_TRACE("no padding with a zero IV");
        // The wrapped key itself is valid, so the IV is the only reason to refuse. An empty-braced
        // KeyWrapIv is an IV of zeros and not a missing one, which would mean the default.
        auto key = rt_.run(session::unwrap_aes_key(builder(codec::WrapMechanism::AesNoPad, KeyType::Aes, ObjectClass::SecretKey),
                                                   kek(), openssl_wrap("AES-256-WRAP", kek_, Bytes(8, 0xA6), aes),
                                                   codec::KeyWrapIv{}, std::nullopt),
                           kLongWait);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().display(),
                  "IV should only be NULL or [166, 166, 166, 166, 166, 166, 166, 166] for AES No Padding");
        // The IV rule is applied before anything is sent, so no unwrap request reaches an HSM.
        EXPECT_EQ(received(kUnwrapOpcode), 0u);
    }
    {
        SCOPED_TRACE("a wrapped key the HSM cannot unwrap");
        Bytes tampered = openssl_wrap("AES-256-WRAP", kek_, Bytes(8, 0xA6), aes);
        // One flipped bit is enough, because the unwrap recovers a wrong integrity value and
        // rejects the whole key.
        tampered[3] ^= 0x01;
        auto key = rt_.run(session::unwrap_aes_key(builder(codec::WrapMechanism::AesNoPad, KeyType::Aes, ObjectClass::SecretKey),
                                                   kek(), tampered, std::nullopt, std::nullopt),
                           kLongWait);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(received(kUnwrapOpcode), 1u) << "an unwrap is never sent twice";
    }
    {
        SCOPED_TRACE("an approval the session cannot make yet");
        core::QuorumApproval approval{secret_alloc::SecretVec::copy_of(Bytes{1, 2}), {}};
        auto key = rt_.run(session::unwrap_aes_key(builder(codec::WrapMechanism::AesZeroPad, KeyType::Aes, ObjectClass::SecretKey),
                                                   kek(), openssl_wrap("AES-256-WRAP-PAD", kek_, {}, aes), std::nullopt,
                                                   std::move(approval)),
                           kLongWait);
        EXPECT_THAT(key, IsError(UnwrapErrorKind::Approval));
        // Unchanged from the block before: the refused approval ended the operation before its
        // unwrap was sent.
        EXPECT_EQ(received(kUnwrapOpcode), 1u);
    }
    EXPECT_EQ(objects(), before);
}

// An approval serves the one unwrap it was given for: an unwrap the HSM refuses withdraws
// it (tokens deleted, the session's record gone), an unwrap without one leaves the
// session's manage-key approval alone.
TEST_F(AesUnwrapTest, AnApprovalLastsOnlyForItsUnwrap) {
    quorum_approver::QuorumApprover approver("approver1");
    // The approver has to be known to both nodes before the login that names it and before tokens
    // are issued for it.
    for (std::size_t i = 0; i < 2; ++i) cluster_->mgmt(i).add_user(approver.sim_user());
    log_in(codec::UserType::QX_CRYPTO_USER, approver.name());
    const Bytes aes(32, 0x21);
    // Each call has fresh tokens issued by both members for the wrapping key's handle and signs
    // them, so every approval belongs to a single unwrap.
    const auto approval = [&] {
        const auto tokens = quorum_approver::issued_tokens(rt_, {members_[0], members_[1]}, kManageKey, kek_handle_,
                                                           approver.name());
        return quorum_approver::approval_of(tokens, approver.sign(tokens));
    };
    // Looks into the session's own record of approvals, which is separate from the tokens that the
    // nodes hold.
    const auto manage_key_approved = [&] {
        return session_->internal().approved_quorum_token_tracker.get(kManageKey).has_value();
    };
    // Sums both nodes, so a token left behind on either one is noticed.
    const auto tokens_held = [&] { return cluster_->mgmt(0).token_count() + cluster_->mgmt(1).token_count(); };
    const std::size_t objects_before = objects();
    {
        SCOPED_TRACE("a wrapped key the HSM cannot unwrap");
        Bytes tampered = openssl_wrap("AES-256-WRAP-PAD", kek_, {}, aes);
        tampered[3] ^= 0x01;
        // Must be taken before approval() runs in the call below, since that call adds tokens.
        // Equal counts afterwards mean that those were removed again.
        const std::size_t before = tokens_held();
        auto key = rt_.run(session::unwrap_aes_key(builder(codec::WrapMechanism::AesZeroPad, KeyType::Aes, ObjectClass::SecretKey),
                                                   kek(), tampered, std::nullopt, approval()),
                           kLongWait);
        ASSERT_FALSE(key.has_value());
        EXPECT_FALSE(manage_key_approved());
        EXPECT_EQ(tokens_held(), before) << "the approval's tokens were deleted";
    }
    EXPECT_EQ(objects(), objects_before);

    // An empty approval is put into the record by hand, with no token behind it. It gives the next
    // unwrap, which brings no approval, something that it could wrongly withdraw.
    session_->internal().approved_quorum_token_tracker.insert(kManageKey, core::QuorumApproval{});
    auto key = rt_.run(session::unwrap_aes_key(builder(codec::WrapMechanism::AesZeroPad, KeyType::Aes, ObjectClass::SecretKey),
                                               kek(), openssl_wrap("AES-256-WRAP-PAD", kek_, {}, aes), std::nullopt,
                                               std::nullopt),
                       kLongWait);
    ASSERT_TRUE(key.has_value()) << key.error().display();
    EXPECT_TRUE(manage_key_approved()) << "an unwrap that used no approval withdraws none";
}

// A new key must not outlive an approval whose token could not be deleted.
TEST_F(AesUnwrapTest, KeptQuorumTokenDeletesTheNewKeyOnEveryNode) {
    // The unwrap and the approval both succeed here, and only the token's deletion fails. The
    // caller must then get an error and no key.
    const Bytes aes(32, 0x21);
    const std::size_t before = objects();
    int approvals = 0;
    int deletions = 0;
    session::QuorumSteps steps;
    // The counters are captured by reference, which works because rt_.run returns before they go
    // out of scope.
    steps.approve = [&approvals](core::QuorumApproval) -> boost::asio::awaitable<std::expected<void, session::ApproveTokenError>> {
        ++approvals;
        co_return std::expected<void, session::ApproveTokenError>{};
    };
    steps.delete_token = [&deletions](std::optional<secret_alloc::SecretVec>)
        -> boost::asio::awaitable<std::expected<void, session::DeleteTokenError>> {
        ++deletions;
        co_return std::unexpected(session::DeleteTokenError(session::DeleteTokenErrorKind::NotImplemented));
    };
    core::QuorumApproval approval{secret_alloc::SecretVec::copy_of(Bytes{1, 2}), {}};
    auto key = rt_.run(session::unwrap_aes_key(builder(codec::WrapMechanism::AesZeroPad, KeyType::Aes, ObjectClass::SecretKey),
                                               kek(), openssl_wrap("AES-256-WRAP-PAD", kek_, {}, aes), std::nullopt,
                                               std::move(approval), steps),
                       kLongWait);
    // The failed deletion decides the result although the HSM had already made the key.
    ASSERT_THAT(key, IsError(UnwrapErrorKind::TokenDeletion));
    EXPECT_EQ(approvals, 1);
    // The deletion is tried once and not repeated after its failure.
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(objects(), before) << "the unwrapped key is gone from both nodes";
}

// The creation flow's template checks ask no HSM, so they come before the approval: a
// template they refuse spends none, and the caller's token stays for another try. (The
// unwrap modes ask nothing of a template; a builder of an import mode, whose template
// lacks the key value, shows the order.)
TEST_F(AesUnwrapTest, ARefusedTemplateSpendsNoApproval) {
    int approvals = 0;
    int deletions = 0;
    session::QuorumSteps steps;
    steps.approve = [&approvals](core::QuorumApproval) -> boost::asio::awaitable<std::expected<void, session::ApproveTokenError>> {
        ++approvals;
        co_return std::expected<void, session::ApproveTokenError>{};
    };
    steps.delete_token = [&deletions](std::optional<secret_alloc::SecretVec>)
        -> boost::asio::awaitable<std::expected<void, session::DeleteTokenError>> {
        ++deletions;
        co_return std::expected<void, session::DeleteTokenError>{};
    };
    // Filled in directly because the builder helper only makes templates for unwrap modes, which
    // would not be refused.
    session::AesUnwrapKeyBuilder incomplete{
        session::new_attribute_template_builder(session_, core::OperationMode::ImportAesKey, std::nullopt),
        codec::WrapMechanism::AesZeroPad};
    const std::size_t before = objects();
    core::QuorumApproval approval{secret_alloc::SecretVec::copy_of(Bytes{1, 2}), {}};
    // The wrapped key and the approval are both usable, so the incomplete template is the only
    // thing that can stop this call.
    auto key = rt_.run(session::unwrap_aes_key(std::move(incomplete), kek(), openssl_wrap("AES-256-WRAP-PAD", kek_, {}, Bytes(32, 0x21)),
                                               std::nullopt, std::move(approval), steps),
                       kLongWait);
    ASSERT_THAT(key, IsError(UnwrapErrorKind::Attribute));
    EXPECT_EQ(approvals, 0);
    // No deletion either: a token that was never approved is not withdrawn.
    EXPECT_EQ(deletions, 0);
    EXPECT_EQ(objects(), before);
}

}  // namespace aes_unwrap_test
}  // namespace velmora::integration
