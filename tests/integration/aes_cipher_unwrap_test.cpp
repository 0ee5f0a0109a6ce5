// AES-CBC and AES-GCM key unwraps on two simulated HSMs: keys OpenSSL encrypted (and one the
// provider wrapped with AES-GCM) become HSM keys that encrypt as OpenSSL does with the
// original key; tag, IV and share-user refusals send nothing; a tampered tag makes no key.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ecdsa_keys.hpp"
#include "key_wrap_fixture.hpp"
#include "session/mechanisms/cipher/aes_block_ciphers.hpp"
#include "session/mechanisms/wrap_derive/aes_cipher_unwrap.hpp"
#include "session/mechanisms/wrap_derive/aes_gcm_wrap.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_matchers.hpp"

namespace velmora::integration {
namespace aes_cipher_unwrap_test {

using test_support::IsError;

using namespace key_wrap_fixture;
using core::Attribute;
using core::AttributeTag;
using core::KeyType;
using core::ObjectClass;
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

// OpenSSL's AES-CBC without padding.
std::optional<Bytes> cbc_of(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
    // `key` must be 16 or 32 bytes long, since every length but 16 selects AES-256, which reads 32
    // bytes.
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // One spare block, because EVP_CipherUpdate may need room for up to a block more than its
    // input. The resize below cuts the buffer to the bytes written.
    Bytes out(in.size() + 16);
    int len = 0;
    int fin = 0;
    // With padding off the input must be whole 16-byte blocks: a 32-byte key gives 32 bytes out,
    // while 20 bytes would make EVP_CipherFinal_ex fail and the function return nothing.
    const bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}

// OpenSSL's AES-256-GCM: the ciphertext followed by a tag of `tag_bytes`.
Bytes gcm_seal(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& plain, std::size_t tag_bytes) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The ciphertext is as long as the plaintext, so a 32-byte key with a 16-byte tag fills 48
    // bytes, the tag last.
    Bytes out(plain.size() + tag_bytes);
    int len = 0;
    int fin = 0;
    // The order is fixed: cipher, then IV length, then key and IV, because the IV is read with the
    // length set before. Additional data goes in with a null output pointer ahead of the
    // plaintext, and the tag can be read only once EVP_EncryptFinal_ex has run.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()) == 1 &&
              (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
              EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_bytes), out.data() + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    return out;
}

// Fixture around one AES-256 wrapping key whose value the test knows. OpenSSL can wrap under kek_
// while the provider unwraps through kek_handle_, so the two sides are compared without sharing a
// cipher implementation.
class AesCipherUnwrapTest : public KeyWrapSuite {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(KeyWrapSuite::SetUp());
        kek_handle_ = aes_on_both(kek_, false);
    }
    // Gives a new builder the attributes the tests need and hands it on by move. Encrypt is set
    // because expect_encrypts_as later encrypts with the unwrapped key.
    template <class Builder>
    Builder filled(std::expected<Builder, session::UnwrapTargetError> b) {
        EXPECT_TRUE(b.has_value());
        auto& t = b->key.attribute_template_builder;
        EXPECT_TRUE(t.validate_attribute(Attribute::of<AttributeTag::Token>(true)));
        EXPECT_TRUE(t.validate_attribute(Attribute::of<AttributeTag::Encrypt>(true)));
        return std::move(*b);
    }
    // An unwrap takes its builder by value, so the tests call this again for every key they make.
    session::AesGcmUnwrapKeyBuilder gcm_builder() {
        return filled(session_->aes_gcm_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey, std::nullopt));
    }

    // The unwrapped key encrypts as OpenSSL does with `material`.
    void expect_encrypts_as(const session::HsmKey& k, const Bytes& material) {
        // IV and data have nothing to do with those used for wrapping. 64 bytes are four whole
        // blocks, which cbc_of needs because it works without padding.
        const Bytes iv(16, 0x21);
        const Bytes plain(64, 0x3E);
        session::AesCbcIv block{};
        std::copy(iv.begin(), iv.end(), block.begin());
        // Proves the key by use and not by reading its value: set-up first, then the whole message
        // with the final call. `material` must be 16 or 32 bytes, as cbc_of requires.
        auto ctx = rt_.run(session::aes_cbc_encrypt(session_, k, block, false), kLongWait);
        ASSERT_TRUE(ctx.has_value()) << ctx.error().display();
        auto out = rt_.run((*ctx)->finalize_with_data(plain), kLongWait);
        ASSERT_TRUE(out.has_value()) << out.error().display();
        EXPECT_EQ(Bytes(out->begin(), out->end()), cbc_of(true, material, iv, plain));
    }

    const Bytes kek_ = Bytes(32, 0x4B);
    std::uint64_t kek_handle_ = 0;
};

TEST_F(AesCipherUnwrapTest, CbcWrappedKeysBecomeKeysThatEncrypt) {
    const Bytes iv{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Bytes aes128(16);
    // The bytes run from 0xA0 to 0xAF, so a byte moved to another place would give a different key
    // and be noticed.
    for (std::size_t i = 0; i < aes128.size(); ++i) aes128[i] = static_cast<std::uint8_t>(0xA0 + i);
    const Bytes aes256(32, 0x19);
    for (const Bytes& material : {aes128, aes256}) {
        SCOPED_TRACE(material.size());
        auto wrapped = cbc_of(true, kek_, iv, material);
        ASSERT_TRUE(wrapped.has_value());
        auto b = filled(session_->aes_cbc_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey, std::nullopt));
        codec::AesCbcIv block{};
        std::copy(iv.begin(), iv.end(), block.begin());
        auto k = rt_.run(session::unwrap_aes_cbc_key(std::move(b), key(kek_handle_), *wrapped, block), kLongWait);
        ASSERT_TRUE(k.has_value()) << k.error().debug();
        // The one new handle must lead to the same key value on both nodes, so that the key works
        // whichever node serves a later request.
        for (std::size_t node = 0; node < 2; ++node) {
            EXPECT_EQ(cluster_->store(node).secret_bytes(k->handle()), std::optional<Bytes>(material)) << node;
        }
        expect_encrypts_as(*k, material);
    }
}

TEST_F(AesCipherUnwrapTest, CbcBuilderRefusesShareUsersItsCommandCannotCarry) {
    // The refusal comes as the builder is created, before a wrapping key or wrapped data is named.
    auto b = session_->aes_cbc_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey,
                                                  std::vector<std::string>{"alice"});
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().debug(), "Provider(OperationNotImplemented)");
}

TEST_F(AesCipherUnwrapTest, GcmWrappedKeysBecomeKeysThatEncrypt) {
    const Bytes material(32, 0x6E);
    const Bytes iv{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    const Bytes aad{'l', 'a', 'b', 'e', 'l'};
    const struct {
        const char* what;
        std::uint64_t tag_bits;
        bool prepended;
        std::optional<Bytes> aad;
    } cases[] = {
        {"128-bit tag, additional data", 128, false, aad},
        {"96-bit tag, no additional data", 96, false, std::nullopt},
        {"64-bit tag, the IV before the data", 64, true, aad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // tag_bits / 8 gives tags of 16, 12 and 8 bytes, so `wrapped` is 48, 44 and 40 bytes long
        // for the 32-byte key. Missing additional data is sealed as empty, which gives the same
        // tag.
        Bytes wrapped = gcm_seal(kek_, iv, c.aad.value_or(Bytes{}), material, c.tag_bits / 8);
        const auto run = [&]() {
            if (!c.prepended) {
                return rt_.run(session::unwrap_aes_gcm_key(gcm_builder(), key(kek_handle_), wrapped, iv, c.tag_bits,
                                                           c.aad, std::nullopt),
                               kLongWait);
            }
            // This form reads IV, ciphertext and tag from one buffer, 12 + 32 + 8 = 52 bytes in
            // the row that uses it, and takes no separate IV argument.
            Bytes both = iv;
            both.insert(both.end(), wrapped.begin(), wrapped.end());
            return rt_.run(session::unwrap_aes_gcm_key_prepended_iv(gcm_builder(), key(kek_handle_), std::move(both),
                                                                    c.tag_bits, c.aad, std::nullopt),
                           kLongWait);
        };
        auto k = run();
        ASSERT_TRUE(k.has_value()) << k.error().debug();
        expect_encrypts_as(*k, material);
    }
}

// The provider's own AES-GCM wrap, opened by its AES-GCM unwrap.
TEST_F(AesCipherUnwrapTest, GcmWrapOfTheProviderUnwrapsAgain) {
    const Bytes material(32, 0x2D);
    const std::uint64_t target = aes_on_both(material, true);
    const Bytes aad{'k', 'e', 'y'};
    auto wrapped = rt_.run(session::aes_gcm_wrap_key(session_, key(kek_handle_), key(target), 128, std::nullopt, aad),
                           kLongWait);
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().debug();
    // The unwrap must get the IV that came back with the wrapped key, and the same tag length and
    // additional data as the wrap. Another IV or other additional data would make the tag fail.
    auto k = rt_.run(session::unwrap_aes_gcm_key(gcm_builder(), key(kek_handle_), wrapped->wrapped_key, wrapped->iv, 128,
                                                 aad, std::nullopt),
                     kLongWait);
    ASSERT_TRUE(k.has_value()) << k.error().debug();
    // The unwrap has to make a second key of the same value. If the old handle came back, the
    // encryption check below would pass without showing that anything was unwrapped.
    EXPECT_NE(k->handle(), target);
    expect_encrypts_as(*k, material);
}

// The two AES-GCM members of the session's wrap operation: with the IV before the data the
// result opens through the unwrap that reads it there; without, the IV the HSM chose comes
// beside the key and its tag, and the two open through the unwrap that takes them apart.
// OpenSSL seals the same bytes under that IV.
TEST_F(AesCipherUnwrapTest, SessionWrapOperationCarriesTheGcmForms) {
    namespace wm = session::wrap_mechanism;
    const Bytes material(32, 0x58);
    const std::uint64_t target = aes_on_both(material, true);
    const Bytes aad{'g', 'c', 'm'};
    auto with_iv = rt_.run(session_->wrap_key(wm::AesGcmWithIv{96, std::nullopt, aad}, key(kek_handle_), key(target), {}),
                           kLongWait);
    ASSERT_TRUE(with_iv.has_value()) << with_iv.error().debug();
    EXPECT_FALSE(with_iv->iv.has_value()) << "the IV is in front of the key";
    // 12 bytes of IV, 32 of encrypted key and 96 / 8 = 12 of tag.
    ASSERT_EQ(with_iv->wrapped_key.size(), 12u + 32u + 12u);
    const Bytes prefix(with_iv->wrapped_key.begin(), with_iv->wrapped_key.begin() + 12);
    // OpenSSL seals the same key under the IV cut from the front. Equal ciphertext and tag show
    // that the prefix really is the IV the wrap used.
    EXPECT_EQ(Bytes(with_iv->wrapped_key.begin() + 12, with_iv->wrapped_key.end()), gcm_seal(kek_, prefix, aad, material, 12));
    auto k = rt_.run(session::unwrap_aes_gcm_key_prepended_iv(gcm_builder(), key(kek_handle_), with_iv->wrapped_key, 96,
                                                              aad, std::nullopt),
                     kLongWait);
    ASSERT_TRUE(k.has_value()) << k.error().debug();
    expect_encrypts_as(*k, material);

    // In the first round the provider gets no additional data while OpenSSL gets an empty value;
    // GCM authenticates both alike.
    for (const auto& given : {std::optional<Bytes>{}, std::optional<Bytes>{aad}}) {
        SCOPED_TRACE(given ? "with additional data" : "without additional data");
        const Bytes data = given.value_or(Bytes{});
        auto bare = rt_.run(session_->wrap_key(wm::AesGcm{128, std::nullopt, given}, key(kek_handle_), key(target), {}),
                            kLongWait);
        ASSERT_TRUE(bare.has_value()) << bare.error().debug();
        ASSERT_TRUE(bare->iv.has_value()) << "the IV the HSM chose";
        ASSERT_EQ(bare->iv->size(), 12u);
        ASSERT_EQ(bare->wrapped_key.size(), 32u + 16u);
        EXPECT_EQ(bare->wrapped_key, gcm_seal(kek_, *bare->iv, data, material, 16));
        auto opened = rt_.run(session::unwrap_aes_gcm_key(gcm_builder(), key(kek_handle_), bare->wrapped_key, *bare->iv,
                                                          128, given, std::nullopt),
                              kLongWait);
        ASSERT_TRUE(opened.has_value()) << opened.error().debug();
        expect_encrypts_as(*opened, material);
    }
    // 100 lies between 64 and 128 but is no multiple of 32, so the wrap refuses it with its own
    // error kind.
    auto refused = rt_.run(session_->wrap_key(wm::AesGcm{100, std::nullopt, std::nullopt}, key(kek_handle_), key(target), {}),
                           kLongWait);
    EXPECT_THAT(refused, IsError(session::WrapKeyErrorKind::TagLengthInvalid));
}

// A wrapping key no HSM connection can be chosen for (a session key whose connection is
// unknown): the choice's text at ERROR, then KeyUsage(KeyHandleInvalid); nothing is sent.
TEST_F(AesCipherUnwrapTest, AFailedChoiceForTheWrappingKeyIsLogged) {
    // The handle is the real wrapping key's, and the 48-byte data, 12-byte IV and 128-bit tag all
    // have acceptable lengths. Only the key's connection is unknown, so the failure can be put
    // down to that.
    auto lost = std::make_shared<session::EphemeralHsmKey>();
    lost->hsm_handle = session::handle_to_bytes(kek_handle_);
    const std::size_t before = objects();
    logs_.clear();
    auto k = rt_.run(session::unwrap_aes_gcm_key(gcm_builder(), session::HsmKey(lost), Bytes(48, 0x11),
                                                 Bytes(12, 0x22), 128, std::nullopt, std::nullopt),
                     kLongWait);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().debug(), "KeyUsage(KeyHandleInvalid)");
    EXPECT_EQ(logs_.count(spdlog::level::err, "No HSM matching the specified criteria was found"), 1u);
    EXPECT_EQ(objects(), before);
}

TEST_F(AesCipherUnwrapTest, GcmRefusalsMakeNoKey) {
    const Bytes material(32, 0x6E);
    const Bytes iv(12, 0x01);
    const Bytes sealed = gcm_seal(kek_, iv, {}, material, 16);
    const std::size_t before = objects();
    // Each row spoils one argument and keeps the others valid: 32 bits is below the shortest tag,
    // 63 and 100 are no multiples of 32, 136 is above 128, and the IVs miss 12 bytes by one either
    // way.
    const struct {
        const char* what;
        std::optional<std::uint64_t> tag_bits;
        Bytes iv;
        std::string debug;  // a prefix of the error's debug form
    } refused_before_sending[] = {
        {"no tag length", std::nullopt, iv, "TagLengthRequired"},
        {"a 32-bit tag", 32, iv, "TagLengthInvalid"},
        {"a 63-bit tag", 63, iv, "TagLengthInvalid"},
        {"a 100-bit tag", 100, iv, "TagLengthInvalid"},
        {"a 136-bit tag", 136, iv, "TagLengthInvalid"},
        {"an 11-byte IV", 128, Bytes(11, 1), "InvalidIV(\"Invalid IV length 11, expect 12 bytes\")"},
        {"a 13-byte IV", 128, Bytes(13, 1), "InvalidIV(\"Invalid IV length 13, expect 12 bytes\")"},
    };
    for (const auto& r : refused_before_sending) {
        SCOPED_TRACE(r.what);
        auto k = rt_.run(session::unwrap_aes_gcm_key(gcm_builder(), key(kek_handle_), sealed, r.iv, r.tag_bits,
                                                     std::nullopt, std::nullopt),
                         kLongWait);
        ASSERT_FALSE(k.has_value());
        EXPECT_TRUE(k.error().debug().starts_with(r.debug)) << k.error().debug();
    }
    EXPECT_EQ(received(kUnwrapOpcode), 0u);

    // A tampered tag is the caller's data: no key, and nothing charged to the HSM's connection.
    const auto errors_charged = [&] {
        std::size_t n = 0;
        for (const auto& member : members_) {
            if (!member) continue;
            auto metrics = member->get_connection_metrics();
            if (metrics) n += (*metrics)->error_timestamps().size();
        }
        return n;
    };
    const std::size_t charged = errors_charged();
    Bytes tampered = sealed;
    // The last byte belongs to the tag, so all lengths stay valid and the refusal has to come from
    // the tag check on the HSM.
    tampered.back() ^= 0x01;
    auto k = rt_.run(session::unwrap_aes_gcm_key(gcm_builder(), key(kek_handle_), tampered, iv, 128, std::nullopt,
                                                 std::nullopt),
                     kLongWait);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().debug(), "Data(DataInvalid)");
    EXPECT_EQ(errors_charged(), charged);
    // The count was still zero after the refusals above, so one means that the tampered unwrap was
    // sent a single time and not tried again.
    EXPECT_EQ(received(kUnwrapOpcode), 1u);
    EXPECT_EQ(objects(), before);
}

}  // namespace aes_cipher_unwrap_test
}  // namespace velmora::integration
