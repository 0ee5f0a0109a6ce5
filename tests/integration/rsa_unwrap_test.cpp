// RSA key wrap contexts and RSA unwraps on two simulated HSMs: keys wrapped by OpenSSL with
// RSA PKCS#1 v1.5, RSA-OAEP and RSA-AES become HSM keys that encrypt or sign with results
// OpenSSL checks; keys wrapped through the RSA contexts unwrap with OpenSSL; parameter and
// key-kind refusals send nothing; every PKCS#1 v1.5 unwrap refused for its blob is one error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "core/firmware_error.hpp"
#include "ecdsa_keys.hpp"
#include "key_wrap_fixture.hpp"
#include "rsa_keys.hpp"
#include "session/mechanisms/cipher/aes_block_ciphers.hpp"
#include "session/mechanisms/wrap_derive/rsa_wrap_unwrap.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/log_capture.hpp"

namespace velmora::integration {
namespace rsa_unwrap_test {

using namespace key_wrap_fixture;
using core::Attribute;
using core::AttributeTag;
using core::HashAlgorithm;
using core::KeyType;
using core::ObjectClass;
using session::UnwrapErrorKind;
// The longest any single call run through rt_ may take in these tests.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// Attribute id that the refusal test sets to 0 on a second RSA pair, which makes the simulated HSM
// refuse to unwrap with that pair's private key.
constexpr std::uint32_t kSimAttrUnwrap = 0x107;

const EVP_MD* md_of(HashAlgorithm h) {
    switch (h) {
        case HashAlgorithm::Sha1: return EVP_sha1();
        case HashAlgorithm::Sha224: return EVP_sha224();
        case HashAlgorithm::Sha256: return EVP_sha256();
        case HashAlgorithm::Sha384: return EVP_sha384();
        case HashAlgorithm::Sha512: return EVP_sha512();
    }
    // Reached just by a value outside the enumerators. openssl_rsa reads a null digest as a
    // request for PKCS#1 v1.5, so a new hash needs its own case above or OAEP calls would silently
    // change padding.
    return nullptr;
}

// OpenSSL's RSA encryption (PKCS#1 v1.5, or OAEP with `md` for both hashes) and decryption.
std::optional<Bytes> openssl_rsa(EVP_PKEY* key, bool encrypt, const EVP_MD* oaep_md, const Bytes& in) {
    // Owned by a unique_ptr so that each early return below frees the context.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1) return std::nullopt;
    // The order is fixed by OpenSSL: init comes first, then the padding mode, and the OAEP digests
    // are accepted once the mode is OAEP.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), oaep_md != nullptr ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) != 1) {
        return std::nullopt;
    }
    if (oaep_md != nullptr &&
        (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), oaep_md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), oaep_md) != 1)) {
        return std::nullopt;
    }
    // Shared by both calls of run through the reference capture: the first call writes an upper
    // bound into it, the second reads it as the buffer's capacity and writes the real output size.
    std::size_t length = 0;
    const auto run = [&](std::uint8_t* out) {
        return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &length, in.data(), in.size())
                       : EVP_PKEY_decrypt(ctx.get(), out, &length, in.data(), in.size());
    };
    // A null output pointer asks for the size alone and processes nothing.
    if (run(nullptr) != 1) return std::nullopt;
    Bytes out(length);
    if (run(out.data()) != 1) return std::nullopt;
    // Matters for decryption: the size query answers with a bound tied to the modulus, up to 256
    // bytes for a 2048-bit key, while the plaintext of a wrapped AES-256 key is 32.
    out.resize(length);
    return out;
}

// OpenSSL's symmetric ciphers: "AES-256-WRAP-PAD" (RFC 5649) and "AES-256-CBC" without padding.
std::optional<Bytes> openssl_cipher(const char* name, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // OpenSSL's key wrap ciphers ask for this flag on the context, set before init. It has no
    // effect on the CBC runs.
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // RFC 5649 pads to a multiple of 8 and adds 8 more bytes, so output grows by 15 at most: 32
    // bytes become 40 and 33 become 48, both within the 16 spare bytes.
    Bytes out(in.size() + 16);
    int len = 0;
    int fin = 0;
    // The chain stops at the first step that fails. An empty iv is passed as null, which leaves
    // the wrap cipher on its default initial value. Padding is switched off after init, so CBC
    // input must be whole 16-byte blocks or the final step fails.
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + len, &fin) == 1;
    // Both objects are released before ok is looked at, so a failed run frees them too.
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok) return std::nullopt;
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}

// RSA-AES as OpenSSL makes it: a fresh AES-256 key under RSA-OAEP, then the key under that
// AES key with RFC 5649.
Bytes openssl_rsa_aes_wrap(EVP_PKEY* rsa, HashAlgorithm hash, const Bytes& material) {
    Bytes temp(32);
    // The bytes run from 0x90 to 0xAF and are the same on each call. The wrapped result still
    // differs between calls because OAEP adds its own random seed.
    for (std::size_t i = 0; i < temp.size(); ++i) temp[i] = static_cast<std::uint8_t>(0x90 + i);
    // The head is as long as the RSA modulus, 256 bytes for a 2048-bit key. That fixed length is
    // what lets the receiver find where the AES-wrapped tail starts.
    auto head = openssl_rsa(rsa, true, md_of(hash), temp);
    auto tail = openssl_cipher("AES-256-WRAP-PAD", true, temp, {}, material);
    EXPECT_TRUE(head && tail);
    // The expectation above records the failure but does not stop the function, so the optionals
    // must be tested again before use. The empty result then trips the caller's check for an empty
    // blob.
    if (!head || !tail) return {};
    head->insert(head->end(), tail->begin(), tail->end());
    return *head;
}

// Selects the builder and unwrap call in the fixture, and in the context test the way OpenSSL
// opens the result.
enum class Mech { RsaPkcs, RsaOaep, RsaAes };
enum class Check { AesEncrypts, RsaSigns };

// Adds one RSA pair, present on both simulated HSMs, to the key wrap suite, plus helpers that run
// a whole unwrap or an AES-CBC encryption and wait for the result.
class RsaUnwrapTest : public KeyWrapSuite {
protected:
    void SetUp() override {
        // A fatal failure in the base SetUp would otherwise return here and carry on, and the next
        // line dereferences cluster_.
        ASSERT_NO_FATAL_FAILURE(KeyWrapSuite::SetUp());
        pair_ = rsa_keys::rsa_pair_on_both(*cluster_, wrapping_rsa(), {}, {});
    }
    // The tests rely on every call giving the same key: SetUp loads the result of one call into
    // the HSMs, and the tests wrap with the result of another.
    static std::shared_ptr<EVP_PKEY> wrapping_rsa() { return rsa_keys::rsa_key(2048); }
    session::HsmKey unwrapping_key() { return key(pair_.private_handle); }

    // The template every unwrap here gives: a persistent key, an AES key of its length.
    template <class Builder>
    void fill(Builder& b, KeyType type) {
        // A template because each mechanism has its own builder type; all that is used is the
        // attribute template inside its key member. Encrypt is set for AES alone, since the
        // unwrapped RSA key is tested by signing.
        auto& t = b.key.attribute_template_builder;
        EXPECT_TRUE(t.validate_attribute(Attribute::of<AttributeTag::Token>(true)));
        if (type == KeyType::Aes) {
            EXPECT_TRUE(t.validate_attribute(Attribute::of<AttributeTag::Encrypt>(true)));
        }
    }

    std::expected<session::HsmKey, session::UnwrapError> unwrap(Mech mech, KeyType type, Bytes wrapped,
                                                                 HashAlgorithm hash = HashAlgorithm::Sha256) {
        // The class follows from the type: RSA gives a private key, anything else a secret key. An
        // EC private key therefore cannot be requested through this helper.
        const ObjectClass cls = type == KeyType::Rsa ? ObjectClass::PrivateKey : ObjectClass::SecretKey;
        switch (mech) {
            case Mech::RsaPkcs: {
                auto b = session_->create_rsa_pkcs_unwrap_key_builder(type, cls, std::nullopt);
                EXPECT_TRUE(b.has_value());
                fill(*b, type);
                // The builder, the unwrapping key and the blob are all handed over, so each call
                // of this helper starts from a new builder.
                return rt_.run(session::unwrap_rsa_pkcs_key(std::move(*b), unwrapping_key(), std::move(wrapped),
                                                            std::nullopt),
                               kLongWait);
            }
            case Mech::RsaOaep: {
                auto b = session_->new_rsa_oaep_unwrap_key_builder(type, cls, std::nullopt);
                EXPECT_TRUE(b.has_value());
                fill(*b, type);
                // The hash is passed twice, for OAEP and for MGF1, because a differing pair is
                // refused, as ParameterRefusalsSendNothing shows.
                return rt_.run(session::unwrap_rsa_oaep_key(std::move(*b), unwrapping_key(), std::move(wrapped), hash,
                                                            hash, std::nullopt),
                               kLongWait);
            }
            case Mech::RsaAes: {
                auto b = session_->create_rsa_aes_unwrap_key_builder(type, cls, std::nullopt);
                EXPECT_TRUE(b.has_value());
                fill(*b, type);
                // The 256 is the size in bits of the temporary AES key and matches the 32-byte key
                // that openssl_rsa_aes_wrap makes.
                return rt_.run(session::unwrap_rsa_aes_key(std::move(*b), unwrapping_key(), std::move(wrapped),
                                                           session::RsaAesParameters{256, hash, hash}, std::nullopt),
                               kLongWait);
            }
        }
        // Each enumerator returns inside the switch, so this serves just to give every path a
        // return value; no test expects this error.
        return std::unexpected(session::UnwrapError(UnwrapErrorKind::IvRequired));
    }

    // The AES-CBC encryption of `plain` under the HSM key, or nothing.
    std::optional<Bytes> hsm_aes_cbc(const session::HsmKey& k, const Bytes& iv, const Bytes& plain) {
        session::AesCbcIv block{};
        // The iv must not be longer than the fixed-size block; the caller here passes 16 bytes.
        std::copy(iv.begin(), iv.end(), block.begin());
        auto ctx = rt_.run(session::aes_cbc_encrypt(session_, k, block, false), kLongWait);
        if (!ctx) {
            ADD_FAILURE() << ctx.error().display();
            return std::nullopt;
        }
        // The whole plaintext goes in with the finishing call. It must be a multiple of 16 bytes,
        // because the result is compared with OpenSSL's unpadded CBC.
        auto out = rt_.run((*ctx)->finalize_with_data(plain), kLongWait);
        if (!out) {
            ADD_FAILURE() << out.error().display();
            return std::nullopt;
        }
        return Bytes(out->begin(), out->end());
    }

    // The private handle unwraps and the public handle wraps.
    sim::KeyPairHandles pair_;
};

// Each row wraps known material with OpenSSL, unwraps it in the HSM, then proves the new key by
// use: AES ciphertext must equal OpenSSL's for the same material, and an RSA signature must verify
// with the original key.
TEST_F(RsaUnwrapTest, KeysWrappedByOpenSslBecomeHsmKeysThatWork) {
    EVP_PKEY* rsa = wrapping_rsa().get();
    // A PKCS#8 encoding of a 3072-bit key is far longer than one 2048-bit RSA block can carry, so
    // this payload needs the RSA-AES form.
    EVP_PKEY* payload_rsa = rsa_keys::rsa_key(3072).get();
    const Bytes aes256(32, 0x5A);
    Bytes aes128(16);
    for (std::size_t i = 0; i < aes128.size(); ++i) aes128[i] = static_cast<std::uint8_t>(i * 7);
    const struct {
        const char* what;
        Mech mech;
        HashAlgorithm hash;
        KeyType type;
        // Left empty in the RSA row, where the check uses payload_rsa instead of raw bytes.
        Bytes material;
        Bytes wrapped;
    } cases[] = {
        {"PKCS#1 v1.5, AES-256", Mech::RsaPkcs, HashAlgorithm::Sha256, KeyType::Aes, aes256,
         openssl_rsa(rsa, true, nullptr, aes256).value_or(Bytes{})},
        {"OAEP SHA-256, AES-128", Mech::RsaOaep, HashAlgorithm::Sha256, KeyType::Aes, aes128,
         openssl_rsa(rsa, true, EVP_sha256(), aes128).value_or(Bytes{})},
        {"OAEP SHA-1, AES-256", Mech::RsaOaep, HashAlgorithm::Sha1, KeyType::Aes, aes256,
         openssl_rsa(rsa, true, EVP_sha1(), aes256).value_or(Bytes{})},
        {"RSA-AES SHA-384, AES-256", Mech::RsaAes, HashAlgorithm::Sha384, KeyType::Aes, aes256,
         openssl_rsa_aes_wrap(rsa, HashAlgorithm::Sha384, aes256)},
        {"RSA-AES SHA-256, an RSA private key", Mech::RsaAes, HashAlgorithm::Sha256, KeyType::Rsa, {},
         openssl_rsa_aes_wrap(rsa, HashAlgorithm::Sha256, rsa_keys::pkcs8_of(payload_rsa))},
    };
    const Bytes iv(16, 0x0F);
    // Three blocks, so the chaining between blocks is compared as well as the first block.
    Bytes plain(48);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(0xC0 ^ i);
    const Bytes message{'r', 's', 'a', '-', 'a', 'e', 's'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A failed OpenSSL wrap was turned into an empty blob while the table was built; it is
        // caught here, under the row's name.
        ASSERT_FALSE(c.wrapped.empty());
        auto k = unwrap(c.mech, c.type, c.wrapped, c.hash);
        ASSERT_TRUE(k.has_value()) << k.error().debug();
        // The key is persistent because fill set the Token attribute.
        ASSERT_NE(k->persistent(), nullptr);
        // The unwrapped object must exist under the same handle on both HSMs, not just on the one
        // that did the unwrap.
        for (std::size_t node = 0; node < 2; ++node) {
            EXPECT_NE(cluster_->store(node).object(k->handle()), std::nullopt) << "node " << node;
        }
        if (c.type == KeyType::Aes) {
            auto ours = hsm_aes_cbc(*k, iv, plain);
            // The material's length picks the cipher: 16 bytes means AES-128, and the other AES
            // rows hold 32.
            const char* name = c.material.size() == 16 ? "AES-128-CBC" : "AES-256-CBC";
            // Both sides are optionals. If the HSM side failed, hsm_aes_cbc has already recorded a
            // failure, so an empty result cannot pass unnoticed.
            EXPECT_EQ(ours, openssl_cipher(name, true, c.material, iv, plain));
        } else {
            auto signature = rt_.run(sign_sha256(session_, *k, message), kLongWait);
            ASSERT_TRUE(signature.has_value());
            expect_openssl_verifies_sha256(payload_rsa, message, *signature);
        }
    }
}

// A decryption oracle must not tell its causes apart: whatever the HSM answers about the
// wrapped blob, the caller gets one error and the log one line. A refusal of the unwrapping
// key is no answer about the blob and keeps its own.
TEST_F(RsaUnwrapTest, EveryRefusedPkcs1UnwrapIsOneError) {
    EVP_PKEY* rsa = wrapping_rsa().get();
    const Bytes aes(32, 0x77);
    // Decrypts to a block that does not start 00 02.
    Bytes bad_padding = openssl_rsa(rsa, true, nullptr, aes).value_or(Bytes{});
    // Needed before the next line, since back() on an empty vector is undefined.
    ASSERT_FALSE(bad_padding.empty());
    // Changing one ciphertext byte keeps the length right but makes the RSA result unrelated to
    // the padded block, so the refusal comes from the padding and not from the size.
    bad_padding.back() ^= 0x55;
    const std::uint64_t aes_key = aes_on_both(Bytes(32, 0x42), false);
    // The same RSA key as pair_, with the unwrap attribute set to 0. The good blob matches this
    // key, which leaves the attribute as the reason for the refusal.
    const auto barred = rsa_keys::rsa_pair_on_both(*cluster_, rsa_keys::rsa_key(2048), {}, {{kSimAttrUnwrap, std::uint64_t{0}}});
    const Bytes good = openssl_rsa(rsa, true, nullptr, aes).value_or(Bytes{});
    // Built as target, a bar and the message, the same form in which the loop below joins each
    // captured record.
    const std::string uniform = std::string(session::kRsaPkcsUnwrapLogTarget) + "|" + std::string(session::kRsaPkcsUnwrapRefused);
    const std::string key_line = std::string(session::kRsaPkcsUnwrapLogTarget) + "|";
    // Each row makes the simulated HSM answer with another code.
    const struct {
        const char* what;
        Bytes wrapped;
        std::uint64_t unwrapping;
        std::string debug;
        std::string line;
    } rows[] = {
        {"padding that does not decode", bad_padding, pair_.private_handle, "Data(DataInvalid)", uniform},
        {"a blob shorter than the modulus", Bytes(100, 0x01), pair_.private_handle, "Data(DataInvalid)", uniform},
        {"an unwrapping key that may not unwrap", good, barred.private_handle, "KeyUsage(KeyFunctionNotPermitted)",
         key_line + core::FirmwareError(core::FirmwareErrorKind::KeyNotPermitted).display()},
        {"an AES key as the unwrapping key", good, aes_key, "KeyUsage(KeyTypeInconsistent)",
         key_line + core::FirmwareError(core::FirmwareErrorKind::UnwrappingKeyInconsistent).display()},
    };
    // Taken after the AES key and the barred pair were created, so that these do not count as
    // leftovers of an unwrap.
    const std::size_t before = objects();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto b = session_->create_rsa_pkcs_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey, std::nullopt);
        ASSERT_TRUE(b.has_value());
        fill(*b, KeyType::Aes);
        // Created inside the loop and after the builder, so each row sees just the records of its
        // own unwrap.
        test_support::LogCapture logs;
        auto k = rt_.run(session::unwrap_rsa_pkcs_key(std::move(*b), key(r.unwrapping), r.wrapped, std::nullopt),
                         kLongWait);
        ASSERT_FALSE(k.has_value());
        EXPECT_EQ(k.error().debug(), r.debug);
        std::vector<std::string> lines;
        for (const auto& rec : logs.records()) {
            // Records below warn are ignored. What the comparison below fixes is that a refusal
            // leaves exactly one record at warn or above.
            if (rec.level >= spdlog::level::warn) {
                lines.push_back(rec.target + "|" + rec.message);
            }
        }
        EXPECT_EQ(lines, std::vector<std::string>{r.line});
    }
    // One unwrap command per row, four in all: every refusal came from the HSM and none was
    // retried.
    EXPECT_EQ(received(kUnwrapOpcode), std::size(rows));
    // A refused unwrap must leave no object behind.
    EXPECT_EQ(objects(), before);
}

TEST_F(RsaUnwrapTest, ParameterRefusalsSendNothing) {
    // As long as the 2048-bit modulus, so the blob's length gives no other ground for refusal; its
    // content does not matter.
    const Bytes some(256, 3);
    const auto oaep_mismatch = [&] {
        auto b = session_->new_rsa_oaep_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey, std::nullopt);
        return rt_.run(session::unwrap_rsa_oaep_key(std::move(*b), unwrapping_key(), some, HashAlgorithm::Sha256,
                                                    HashAlgorithm::Sha1, std::nullopt),
                       kLongWait);
    };
    // Takes the size, hash and MGF1 hash apart from each other, which the fixture's unwrap helper
    // does not allow.
    const auto rsa_aes = [&](std::uint64_t bits, HashAlgorithm hash, HashAlgorithm mgf) {
        auto b = session_->create_rsa_aes_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey, std::nullopt);
        return rt_.run(session::unwrap_rsa_aes_key(std::move(*b), unwrapping_key(), some,
                                                   session::RsaAesParameters{bits, hash, mgf}, std::nullopt),
                       kLongWait);
    };
    const struct {
        const char* what;
        // The calls run while the table is being initialised, so the loop below just compares
        // finished outcomes.
        std::expected<session::HsmKey, session::UnwrapError> outcome;
        // The text names the MGF1 hash before the digest, so SHA-256 with MGF1 SHA-1 reads (Sha1,
        // Sha256). The size error names the given size before the required one, as in (128, 256).
        std::string debug;
    } rows[] = {
        {"OAEP with another MGF1 hash", oaep_mismatch(), "UnsupportedMaskGenerationFunctionForDigest(Sha1, Sha256)"},
        {"RSA-AES with a 128-bit key", rsa_aes(128, HashAlgorithm::Sha256, HashAlgorithm::Sha256),
         "InvalidAesKeySize(128, 256)"},
        {"RSA-AES with another MGF1 hash", rsa_aes(256, HashAlgorithm::Sha256, HashAlgorithm::Sha1),
         "UnsupportedMaskGenerationFunctionForDigest(Sha1, Sha256)"},
        {"RSA-AES, both wrong: the size first", rsa_aes(192, HashAlgorithm::Sha256, HashAlgorithm::Sha1),
         "InvalidAesKeySize(192, 256)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_FALSE(r.outcome.has_value());
        EXPECT_EQ(r.outcome.error().debug(), r.debug);
    }
    // One count covers all four rows: the refusals are made before any unwrap command goes out.
    EXPECT_EQ(received(kUnwrapOpcode), 0u);
}

// Tries nine type and class pairs with three mechanisms, 27 combinations, against the rule in
// accepted. Refusal happens when the builder is created, so no blob or unwrapping key is involved.
TEST_F(RsaUnwrapTest, EachMechanismTakesItsKeyKinds) {
    using K = KeyType;
    using C = ObjectClass;
    struct Pair {
        K type;
        C cls;
    };
    // Besides the usual pairs, the list holds mismatched ones such as an AES private key, and
    // ML-DSA, which none of the three mechanisms takes.
    const std::vector<Pair> all{{K::Aes, C::SecretKey},     {K::Des3, C::SecretKey}, {K::GenericSecret, C::SecretKey},
                                {K::Ec, C::PrivateKey},     {K::Rsa, C::PrivateKey}, {K::MlDsa, C::PrivateKey},
                                {K::Aes, C::PrivateKey},    {K::Rsa, C::SecretKey},  {K::Ec, C::SecretKey}};
    // The rule widens step by step: PKCS#1 v1.5 takes secret keys, OAEP adds EC private keys, and
    // RSA-AES adds RSA private keys. Type and class must both fit, so an RSA secret key is refused
    // everywhere.
    const auto accepted = [](Mech m, Pair p) {
        const bool secret = p.cls == C::SecretKey && (p.type == K::Aes || p.type == K::Des3 || p.type == K::GenericSecret);
        const bool ec = p.type == K::Ec && p.cls == C::PrivateKey;
        const bool rsa = p.type == K::Rsa && p.cls == C::PrivateKey;
        switch (m) {
            case Mech::RsaPkcs: return secret;
            case Mech::RsaOaep: return secret || ec;
            case Mech::RsaAes: return secret || ec || rsa;
        }
        return false;
    };
    for (const Mech m : {Mech::RsaPkcs, Mech::RsaOaep, Mech::RsaAes}) {
        for (const Pair p : all) {
            SCOPED_TRACE(std::to_string(static_cast<int>(m)) + " " + std::string(core::name_of(p.type)) + " " +
                         std::string(core::name_of(p.cls)));
            // The three builders have different types, so each branch reduces its result to the
            // refusal text, empty when the pair was accepted.
            std::optional<std::string> refusal;
            if (m == Mech::RsaPkcs) {
                auto b = session_->create_rsa_pkcs_unwrap_key_builder(p.type, p.cls, std::nullopt);
                if (!b) refusal = b.error().display();
            } else if (m == Mech::RsaOaep) {
                auto b = session_->new_rsa_oaep_unwrap_key_builder(p.type, p.cls, std::nullopt);
                if (!b) refusal = b.error().display();
            } else {
                auto b = session_->create_rsa_aes_unwrap_key_builder(p.type, p.cls, std::nullopt);
                if (!b) refusal = b.error().display();
            }
            EXPECT_EQ(!refusal.has_value(), accepted(m, p));
        }
    }
    // The loop checks just whether a pair is refused. These two cases pin the wording, which names
    // the type, the class and the mechanism.
    auto pkcs = session_->create_rsa_pkcs_unwrap_key_builder(K::Rsa, C::PrivateKey, std::nullopt);
    ASSERT_FALSE(pkcs.has_value());
    EXPECT_EQ(pkcs.error().display(),
              "The combination of KeyType Rsa and ObjectClass PrivateKey is not supported for RSA PKCS Unwrap");
    auto oaep = session_->new_rsa_oaep_unwrap_key_builder(K::Rsa, C::PrivateKey, std::nullopt);
    ASSERT_FALSE(oaep.has_value());
    EXPECT_EQ(oaep.error().display(),
              "The combination of KeyType Rsa and ObjectClass PrivateKey is not supported for RSA OAEP Unwrap");
}

// The RSA contexts wrap through the session; OpenSSL opens each with the RSA private key.
TEST_F(RsaUnwrapTest, ContextsWrapKeysOpenSslUnwraps) {
    EVP_PKEY* rsa = wrapping_rsa().get();
    const Bytes secret(32, 0x6D);
    const std::uint64_t target = aes_on_both(secret, true);
    const struct {
        const char* what;
        // Deferred so that each context is made inside the loop, under its row's trace. The PKCS#1
        // factory takes no parameters, and its result is converted to the type the other two
        // share.
        std::function<session::WrapContextResult()> make;
        Mech mech;
        HashAlgorithm hash;
    } cases[] = {
        {"PKCS#1 v1.5", [&] { return session::WrapContextResult(session_->create_rsa_pkcs_wrap_key_context()); },
         Mech::RsaPkcs, HashAlgorithm::Sha256},
        {"OAEP SHA-384", [&] { return session_->create_rsa_oaep_wrap_key_context(HashAlgorithm::Sha384, HashAlgorithm::Sha384); },
         Mech::RsaOaep, HashAlgorithm::Sha384},
        {"RSA-AES SHA-256",
         [&] { return session_->create_rsa_aes_wrap_key_context(HashAlgorithm::Sha256, HashAlgorithm::Sha256, 256); },
         Mech::RsaAes, HashAlgorithm::Sha256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ctx = c.make();
        ASSERT_TRUE(ctx.has_value()) << ctx.error().display();
        // These contexts carry no IV, and a block size of 1 asks for no alignment of the key being
        // wrapped.
        EXPECT_EQ((*ctx)->iv(), std::nullopt);
        EXPECT_EQ((*ctx)->block_size(), 1);
        // Wrapping uses the public half on the HSM; OpenSSL opens the result below with the
        // private half of the same pair.
        auto wrapped = rt_.run((*ctx)->wrap(key(pair_.public_handle), key(target)), kLongWait);
        ASSERT_TRUE(wrapped.has_value()) << wrapped.error().debug();
        std::optional<Bytes> opened;
        switch (c.mech) {
            case Mech::RsaPkcs: opened = openssl_rsa(rsa, false, nullptr, *wrapped); break;
            case Mech::RsaOaep: opened = openssl_rsa(rsa, false, md_of(c.hash), *wrapped); break;
            case Mech::RsaAes: {
                const std::size_t modulus = static_cast<std::size_t>(EVP_PKEY_get_size(rsa));
                // Guards the split below, which would otherwise build iterators past the end of a
                // short result.
                ASSERT_GT(wrapped->size(), modulus);
                // The first modulus-sized part holds the temporary AES key under OAEP, and the
                // rest is the target under that key. With a 32-byte secret that is 256 bytes, then
                // 40.
                auto temp = openssl_rsa(rsa, false, md_of(c.hash), Bytes(wrapped->begin(), wrapped->begin() + modulus));
                ASSERT_TRUE(temp.has_value());
                opened = openssl_cipher("AES-256-WRAP-PAD", false, *temp, {},
                                        Bytes(wrapped->begin() + static_cast<std::ptrdiff_t>(modulus), wrapped->end()));
                break;
            }
        }
        // An unwrap that OpenSSL rejected leaves opened empty, which also fails here.
        EXPECT_EQ(opened, std::optional<Bytes>(secret));
    }
}

// Bad parameters are refused when the context is requested, so the caller never gets a context to
// wrap with.
TEST_F(RsaUnwrapTest, ContextFactoriesCheckTheirParametersOnce) {
    const struct {
        const char* what;
        session::WrapContextResult made;
        std::string debug;
    } rows[] = {
        {"OAEP, another MGF1 hash", session_->create_rsa_oaep_wrap_key_context(HashAlgorithm::Sha256, HashAlgorithm::Sha1),
         "UnsupportedMaskGenerationFunctionForDigest(Sha1, Sha256)"},
        {"RSA-AES, 128 bits", session_->create_rsa_aes_wrap_key_context(HashAlgorithm::Sha256, HashAlgorithm::Sha256, 128),
         "InvalidAesKeySize(256, 128)"},
        {"RSA-AES, 192 bits and another MGF1 hash: the size",
         session_->create_rsa_aes_wrap_key_context(HashAlgorithm::Sha256, HashAlgorithm::Sha512, 192),
         "InvalidAesKeySize(256, 192)"},
        {"RSA-AES, another MGF1 hash", session_->create_rsa_aes_wrap_key_context(HashAlgorithm::Sha512, HashAlgorithm::Sha1, 256),
         "UnsupportedMaskGenerationFunctionForDigest(Sha1, Sha512)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_FALSE(r.made.has_value());
        EXPECT_EQ(r.made.error().debug(), r.debug);
    }
    EXPECT_EQ(received(kWrapOpcode), 0u);
}

}  // namespace rsa_unwrap_test
}  // namespace velmora::integration
