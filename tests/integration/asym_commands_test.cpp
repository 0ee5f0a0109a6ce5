// The RSA, ECDSA, EdDSA, ML-DSA and EC point multiplication commands over the wire:
// the codec's requests travel end to end to the simulated HSM, which computes with
// OpenSSL on its stored keys; every result is checked with OpenSSL, not with the codec.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "codec/ec_point_mult_commands.hpp"
#include "codec/ecdsa_commands.hpp"
#include "codec/eddsa_commands.hpp"
#include "codec/mldsa_commands.hpp"
#include "codec/response_checks.hpp"
#include "codec/rsa_commands.hpp"
#include "codec/rsa_secret_answers.hpp"
#include "codec/tests/asym_test_support.hpp"
#include "encoding/ec_curve.hpp"
#include "integration/mgmt_wire_fixture.hpp"
#include "sim/asym_known_answers.hpp"
#include "sim/handlers_asym.hpp"
#include "sim/object_store.hpp"

namespace velmora::integration {
namespace asym_commands_test {

using codec::testing::openssl_sign;
using codec::testing::openssl_verify;
using marshaling::Bytes;
using Pkey = codec::testing::Pkey;

template <class T, class E>
T ok(std::expected<T, E> r) {
    if constexpr (std::is_integral_v<E>) {
        if (!r) throw std::runtime_error("HSM status " + std::to_string(r.error()));
    } else {
        if (!r) throw std::runtime_error(r.error().display());
    }
    return std::move(*r);
}
template <class E>
void ok(std::expected<void, E> r) {
    if (!r) throw std::runtime_error(r.error().display());
}

Bytes sha(const EVP_MD* md, const Bytes& data) {
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    return out;
}

Bytes hex_bytes(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// One EVP_PKEY operation of OpenSSL's own, with the RSA padding (and OAEP/PSS digest) given.
Bytes openssl_rsa(EVP_PKEY* key, bool encrypt, int padding, const Bytes& in, const EVP_MD* md = nullptr) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1)
        throw std::runtime_error("rsa init");
    if (md != nullptr && (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1))
        throw std::runtime_error("oaep md");
    std::size_t len = 0;
    auto run = [&](unsigned char* out) {
        return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &len, in.data(), in.size())
                       : EVP_PKEY_decrypt(ctx.get(), out, &len, in.data(), in.size());
    };
    if (run(nullptr) != 1) throw std::runtime_error("rsa size");
    Bytes out(len);
    if (run(out.data()) != 1) throw std::runtime_error("rsa op");
    out.resize(len);
    return out;
}

bool openssl_pss_verify(EVP_PKEY* key, const EVP_MD* md, int salt, const Bytes& message, const Bytes& sig) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    return EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

// The DigestInfo of a SHA-256 digest, as the session layer builds it before signing.
Bytes sha256_digest_info(const Bytes& digest) {
    Bytes out = hex_bytes("3031300d060960864801650304020105000420");
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

class AsymWireTest : public MgmtWireTest {
protected:
    void SetUp() override {
        MgmtWireTest::SetUp();
        store_ = std::make_unique<sim::ObjectStore>();
        asym_ = std::make_unique<sim::AsymHandlers>(*store_);
        asym_->install(*sim_);
    }

    sim::KeyPairHandles rsa_pair() { return ok(store_->generate_rsa_pair(2048, 65537, {}, {})); }
    sim::KeyPairHandles ec_pair(int nid) { return ok(store_->generate_ec_pair(nid, {}, {})); }
    std::uint64_t import(EVP_PKEY* key, std::uint32_t object_class) {
        EVP_PKEY_up_ref(key);
        return ok(store_->import_key(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free), object_class, {}));
    }
    EVP_PKEY* key_of(std::uint64_t handle) { return store_->evp_pkey(handle).get(); }

    std::unique_ptr<sim::ObjectStore> store_;
    std::unique_ptr<sim::AsymHandlers> asym_;
};

TEST_F(AsymWireTest, RsaPkcs1SignVerifyEncryptDecryptAgainstOpenSsl) {
    const auto pair = rsa_pair();
    EVP_PKEY* pub = key_of(pair.public_handle);
    const Bytes message = codec::testing::counting(300, 7);

    // Sign a DigestInfo on the HSM; OpenSSL verifies the signature.
    const Bytes info = sha256_digest_info(sha(EVP_sha256(), message));
    const Bytes sig = ok(codec::process_rsa_pkcs_response(
        secure(ok(codec::create_rsa_pkcs_sign_request(session_, pair.private_handle, info, 256)))));
    ASSERT_EQ(sig.size(), 256u);
    EXPECT_TRUE(openssl_verify(pub, "SHA256", message, sig));

    // OpenSSL's signature recovered on the HSM gives the DigestInfo back.
    const Bytes theirs = openssl_sign(key_of(pair.private_handle), "SHA256", message);
    EXPECT_EQ(ok(codec::process_rsa_pkcs_response(
                  secure(ok(codec::create_rsa_pkcs_verify_request(session_, pair.public_handle, theirs))))),
              info);

    // Encrypt on the HSM, decrypt with OpenSSL; and the other way round.
    const Bytes secret = codec::testing::counting(32, 0x90);
    const Bytes ct = ok(codec::process_rsa_pkcs_response(
        secure(ok(codec::create_rsa_pkcs_encrypt_request(session_, pair.public_handle, secret, 256)))));
    EXPECT_EQ(openssl_rsa(key_of(pair.private_handle), false, RSA_PKCS1_PADDING, ct), secret);
    const Bytes their_ct = openssl_rsa(pub, true, RSA_PKCS1_PADDING, secret);
    EXPECT_EQ(ok(codec::process_rsa_pkcs_response(
                  secure(ok(codec::create_rsa_pkcs_decrypt_request(session_, pair.private_handle, their_ct, 256))))),
              secret);

    // A PKCS#1 signature that does not verify is a firmware error, not data.
    Bytes tampered = theirs;
    tampered[100] ^= 1;
    EXPECT_FALSE(codec::process_rsa_pkcs_response(
        secure(ok(codec::create_rsa_pkcs_verify_request(session_, pair.public_handle, tampered)))));
}

TEST_F(AsymWireTest, RsaProbesAnswerTheModulusSize) {
    const auto pair = rsa_pair();
    EXPECT_EQ(ok(codec::process_rsa_pkcs_sign_init_response(
                  secure(ok(codec::create_rsa_pkcs_init_request(session_, pair.private_handle))))),
              256);
    EXPECT_EQ(ok(codec::process_rsa_pkcs_verify_init_response(
                  secure(ok(codec::create_rsa_pkcs_verify_init_request(session_, pair.public_handle))))),
              256);
    EXPECT_EQ(ok(codec::process_rsa_pkcs_crypt_init_response<codec::RsaPkcsDecryptInitError>(
                  secure(ok(codec::create_rsa_pkcs_decrypt_init_request(session_, pair.private_handle))))),
              256);
    EXPECT_EQ(ok(codec::process_rsa_pkcs_crypt_init_response<codec::RsaPkcsEncryptInitError>(
                  secure(ok(codec::create_rsa_pkcs_encrypt_init_request(session_, pair.public_handle))))),
              256);
    // A public key cannot sign: the probe says so with the HSM's own refusal.
    const auto refused = codec::process_rsa_pkcs_sign_init_response(
        secure(ok(codec::create_rsa_pkcs_init_request(session_, pair.public_handle))));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().payload_as<core::FirmwareError>()->kind(), core::FirmwareErrorKind::KeyNotPermitted);
}

// The salt length is a count the encoded message must hold (at most 222 bytes for a
// 2048-bit key and SHA-256), never a special value: 0xFFFFFFFF is refused, not a salt
// as long as the digest.
TEST_F(AsymWireTest, PssSaltLengthsTheEncodingCannotHoldAreRefused) {
    const auto pair = rsa_pair();
    EVP_PKEY* pub = key_of(pair.public_handle);
    const Bytes message = codec::testing::counting(100, 9);
    const Bytes digest = sha(EVP_sha256(), message);
    const struct {
        std::uint64_t salt;
        bool signs;
    } cases[] = {{0, true}, {32, true}, {222, true}, {223, false}, {0xFFFFFFFF, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.salt);
        auto sig = codec::process_rsa_pkcs_response(secure(ok(codec::create_rsa_pss_sign_request(
            session_, pair.private_handle, digest, codec::DigestSelector::Sha256, c.salt, 256))));
        if (c.signs) {
            ASSERT_TRUE(sig.has_value());
            EXPECT_TRUE(openssl_pss_verify(pub, EVP_sha256(), static_cast<int>(c.salt), message, *sig));
            continue;
        }
        ASSERT_FALSE(sig.has_value());
        const auto* refusal = sig.error().payload_as<core::FirmwareError>();
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->kind(), core::FirmwareErrorKind::InvalidInputData);
        EXPECT_EQ(refusal->code(), 129u);
        // A signature made with a salt as long as the digest does not verify under it either.
        const Bytes made_with_digest_salt = ok(codec::process_rsa_pkcs_response(secure(ok(codec::create_rsa_pss_sign_request(
            session_, pair.private_handle, digest, codec::DigestSelector::Sha256, 32, 256)))));
        auto verified = codec::process_rsa_pss_verify_response(secure(ok(codec::create_rsa_pss_verify_request(
            session_, pair.public_handle, digest, made_with_digest_salt, codec::DigestSelector::Sha256, c.salt))));
        ASSERT_FALSE(verified.has_value());
        EXPECT_EQ(verified.error().code(), 129u);
    }
}

TEST_F(AsymWireTest, RsaOaepPssAndRawAgainstOpenSsl) {
    const auto pair = rsa_pair();
    EVP_PKEY* pub = key_of(pair.public_handle);
    EVP_PKEY* priv = key_of(pair.private_handle);
    const Bytes secret = codec::testing::counting(40, 0x30);

    for (const auto& [selector, md] : {std::pair{codec::DigestSelector::Sha256, EVP_sha256()},
                                       std::pair{codec::DigestSelector::Sha1, EVP_sha1()},
                                       std::pair{codec::DigestSelector::Sha512, EVP_sha512()}}) {
        SCOPED_TRACE(EVP_MD_get0_name(md));
        const Bytes ct = openssl_rsa(pub, true, RSA_PKCS1_OAEP_PADDING, secret, md);
        const auto plain = ok(codec::process_rsa_oaep_decrypt_response(marshaling::to_secret_response(
            secure(ok(codec::create_rsa_oaep_decrypt_request(pair.private_handle, session_, ct, selector))))));
        EXPECT_EQ(Bytes(plain.as_slice().begin(), plain.as_slice().end()), secret);
        const Bytes hsm_ct = ok(codec::process_rsa_oaep_encrypt_response(
            secure(ok(codec::create_rsa_oaep_encrypt_request(pair.public_handle, session_, secret, selector, 256)))));
        EXPECT_EQ(openssl_rsa(priv, false, RSA_PKCS1_OAEP_PADDING, hsm_ct, md), secret);
    }

    // PSS: signed on the HSM and verified by OpenSSL, signed by OpenSSL and verified on the HSM.
    const Bytes message = codec::testing::counting(500, 3);
    const Bytes digest = sha(EVP_sha256(), message);
    const Bytes pss = ok(codec::process_rsa_pkcs_response(secure(
        ok(codec::create_rsa_pss_sign_request(session_, pair.private_handle, digest, codec::DigestSelector::Sha256, 32, 256)))));
    EXPECT_TRUE(openssl_pss_verify(pub, EVP_sha256(), 32, message, pss));
    ok(codec::process_rsa_pss_verify_response(secure(ok(codec::create_rsa_pss_verify_request(
        session_, pair.public_handle, digest, pss, codec::DigestSelector::Sha256, 32)))));
    Bytes wrong_digest = digest;
    wrong_digest[0] ^= 0x80;
    EXPECT_FALSE(codec::process_rsa_pss_verify_response(secure(ok(codec::create_rsa_pss_verify_request(
        session_, pair.public_handle, wrong_digest, pss, codec::DigestSelector::Sha256, 32)))));

    // Raw RSA: the HSM's private operation undone by OpenSSL's public one, and back.
    Bytes m = codec::testing::counting(256, 1);
    m[0] = 0;  // below the modulus
    const Bytes s = ok(codec::process_rsa_no_padding_response(
        secure(ok(codec::create_rsa_no_padding_sign_request(session_, pair.private_handle, m)))));
    EXPECT_EQ(openssl_rsa(pub, true, RSA_NO_PADDING, s), m);
    const Bytes c = ok(codec::process_rsa_no_padding_response(
        secure(ok(codec::create_rsa_no_padding_encrypt_request(session_, pair.public_handle, m, 256)))));
    EXPECT_EQ(openssl_rsa(priv, false, RSA_NO_PADDING, c), m);
    EXPECT_EQ(ok(codec::process_rsa_no_padding_response(
                  secure(ok(codec::create_rsa_no_padding_private_decrypt_request(session_, pair.private_handle, c))))),
              m);
    EXPECT_EQ(ok(codec::process_rsa_no_padding_response(
                  secure(ok(codec::create_rsa_no_padding_decrypt_request(session_, pair.public_handle, s))))),
              m);
}

TEST_F(AsymWireTest, EcdsaOnEveryCurveAgainstOpenSsl) {
    const struct {
        int nid;
        const char* digest;
        std::uint16_t prime;
    } curves[] = {{NID_X9_62_prime256v1, "SHA256", 32}, {NID_secp384r1, "SHA384", 48}, {NID_secp521r1, "SHA512", 66}};
    for (const auto& curve : curves) {
        SCOPED_TRACE(curve.prime);
        const auto pair = ec_pair(curve.nid);
        EXPECT_EQ(ok(codec::process_ecdsa_sign_init_response(
                      secure(ok(codec::create_ecdsa_sign_init_request(session_, pair.private_handle))))),
                  curve.prime);
        ok(codec::process_ecdsa_verify_init_response(
            secure(ok(codec::create_ecdsa_verify_init_request(session_, pair.public_handle)))));

        const Bytes message = codec::testing::counting(200, curve.prime);
        const Bytes digest = sha(EVP_get_digestbyname(curve.digest), message);
        auto sig = ok(codec::process_ecdsa_sign_response(
            secure(ok(codec::create_ecdsa_sign_request(session_, pair.private_handle, digest, curve.prime))),
            curve.prime));
        const auto [r, s] = codec::ecdsa_signature_into_parts(sig);
        EXPECT_TRUE(openssl_verify(key_of(pair.public_handle), curve.digest, message,
                                   ok(codec::ecdsa_signature_into_der(std::move(sig)))));

        // OpenSSL's own signature verified on the HSM; another digest refused.
        const Bytes der = openssl_sign(key_of(pair.private_handle), curve.digest, message);
        const unsigned char* q = der.data();
        ECDSA_SIG* theirs = d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(der.size()));
        Bytes tr(curve.prime);
        Bytes ts(curve.prime);
        BN_bn2binpad(ECDSA_SIG_get0_r(theirs), tr.data(), curve.prime);
        BN_bn2binpad(ECDSA_SIG_get0_s(theirs), ts.data(), curve.prime);
        ECDSA_SIG_free(theirs);
        EXPECT_TRUE(codec::process_status_response(
            secure(ok(codec::create_ecdsa_verify_request(session_, pair.public_handle, digest, tr, ts, curve.prime)))));
        Bytes other = digest;
        other[1] ^= 1;
        EXPECT_FALSE(codec::process_status_response(
            secure(ok(codec::create_ecdsa_verify_request(session_, pair.public_handle, other, tr, ts, curve.prime)))));
        EXPECT_EQ(r.size(), curve.prime);
        EXPECT_EQ(s.size(), curve.prime);
    }
}

TEST_F(AsymWireTest, Ed25519AgainstOpenSslAndEd25519phKnownAnswer) {
    Pkey key = codec::testing::generate_key("ED25519");
    const std::uint64_t priv = import(key.get(), sim::kClassPrivateKey);
    EXPECT_EQ(ok(codec::process_eddsa_sign_init_response(
                  secure(ok(codec::create_eddsa_sign_init_request(session_, priv, codec::kEddsaVariantPure))))),
              32);
    ok(codec::process_eddsa_verify_init_response(
        secure(ok(codec::create_eddsa_verify_init_request(session_, priv, codec::kEddsaVariantPure)))));

    const Bytes message = codec::testing::counting(1000, 5);
    const Bytes sig = codec::eddsa_signature_into_raw(ok(codec::process_eddsa_sign_response(
        secure(ok(codec::create_eddsa_sign_request(session_, priv, message, 32, codec::kEddsaVariantPure))))));
    EXPECT_TRUE(openssl_verify(key.get(), nullptr, message, sig));

    const Bytes theirs = openssl_sign(key.get(), nullptr, message);
    const Bytes r(theirs.begin(), theirs.begin() + 32);
    const Bytes s(theirs.begin() + 32, theirs.end());
    ok(codec::process_signature_verify_response(
        secure(ok(codec::create_eddsa_verify_request(session_, priv, message, r, s, 32, codec::kEddsaVariantPure)))));
    Bytes changed = message;
    changed[0] ^= 1;
    EXPECT_FALSE(codec::process_signature_verify_response(
        secure(ok(codec::create_eddsa_verify_request(session_, priv, changed, r, s, 32, codec::kEddsaVariantPure)))));

    // Ed25519ph: OpenSSL 3.0 cannot compute it, so the HSM answers RFC 8032's vector and
    // the client checks only what it can: a 64-byte r || s, equal to the vector.
    const Bytes sk = hex_bytes(sim::known_answers::kEd25519phSecretKey);
    Pkey rfc(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, sk.data(), sk.size()));
    std::array<std::uint8_t, 32> pk{};
    std::size_t pk_len = pk.size();
    EVP_PKEY_get_raw_public_key(rfc.get(), pk.data(), &pk_len);
    EXPECT_EQ(Bytes(pk.begin(), pk.end()), hex_bytes(sim::known_answers::kEd25519phPublicKey));
    const std::uint64_t rfc_handle = import(rfc.get(), sim::kClassPrivateKey);
    const Bytes ph = sha(EVP_sha512(), Bytes{'a', 'b', 'c'});
    const Bytes ph_sig = codec::eddsa_signature_into_raw(ok(codec::process_eddsa_sign_response(
        secure(ok(codec::create_eddsa_sign_request(session_, rfc_handle, ph, 32, codec::kEddsaVariantPrehash))))));
    EXPECT_EQ(ph_sig, hex_bytes(sim::known_answers::kEd25519phSignature));
    ok(codec::process_signature_verify_response(secure(ok(codec::create_eddsa_verify_request(
        session_, rfc_handle, ph, Bytes(ph_sig.begin(), ph_sig.begin() + 32), Bytes(ph_sig.begin() + 32, ph_sig.end()),
        32, codec::kEddsaVariantPrehash)))));
}

TEST_F(AsymWireTest, MldsaKnownAnswer) {
    // OpenSSL 3.0 has no ML-DSA: the HSM answers the carried vector, and the client
    // checks the length the probe announced and the bytes it carries.
    const std::uint64_t handle = asym_->add_mldsa44_known_answer_key();
    const std::uint32_t length = ok(codec::process_mldsa_sign_init_response(
        secure(ok(codec::create_mldsa_sign_init_request(session_, handle)))));
    EXPECT_EQ(length, 2420u);
    const Bytes message(sim::known_answers::kMldsa44Message.begin(), sim::known_answers::kMldsa44Message.end());
    const Bytes sig = ok(codec::process_mldsa_sign_response(
        secure(ok(codec::create_mldsa_sign_request(session_, handle, message, length, codec::MldsaInterface::ExternalPure)))));
    EXPECT_EQ(sig, hex_bytes(sim::known_answers::kMldsa44Signature));
    ok(codec::process_mldsa_verify_init_response(secure(ok(codec::create_mldsa_verify_init_request(session_, handle)))));
    ok(codec::process_signature_verify_response(secure(
        ok(codec::create_mldsa_verify_request(session_, handle, message, sig, codec::MldsaInterface::ExternalPure)))));
    Bytes bad = sig;
    bad[7] ^= 1;
    EXPECT_FALSE(codec::process_signature_verify_response(secure(
        ok(codec::create_mldsa_verify_request(session_, handle, message, bad, codec::MldsaInterface::ExternalPure)))));
}

TEST_F(AsymWireTest, PointMultiplicationEqualsOpenSslEcdh) {
    for (const auto& [nid, curve, size] : {std::tuple{NID_X9_62_prime256v1, codec::CurveId::Prime256v1, 32},
                                           std::tuple{NID_secp384r1, codec::CurveId::Secp384r1, 48}}) {
        SCOPED_TRACE(size);
        const auto pair = ec_pair(nid);
        Pkey peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", OBJ_nid2sn(nid)));
        BIGNUM* x = nullptr;
        BIGNUM* y = nullptr;
        EVP_PKEY_get_bn_param(peer.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x);
        EVP_PKEY_get_bn_param(peer.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y);
        Bytes px(static_cast<std::size_t>(size));
        Bytes py(static_cast<std::size_t>(size));
        BN_bn2binpad(x, px.data(), size);
        BN_bn2binpad(y, py.data(), size);
        BN_free(x);
        BN_free(y);

        // The command carries the curve's prime; the simulator refuses another.
        const Bytes prime = ok(encoding::ec_curve_prime(curve));
        EXPECT_FALSE(codec::process_ec_point_mult_response(secure(ok(codec::create_ec_point_mult_request(
            session_, pair.private_handle, curve, Bytes(static_cast<std::size_t>(size)), {px, py})))));
        const auto point = ok(codec::process_ec_point_mult_response(
            secure(ok(codec::create_ec_point_mult_request(session_, pair.private_handle, curve, prime, {px, py})))));

        // OpenSSL's ECDH of the peer's private key and the HSM key's public half.
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(peer.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
        std::size_t len = 0;
        ASSERT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), key_of(pair.public_handle)), 1);
        ASSERT_EQ(EVP_PKEY_derive(ctx.get(), nullptr, &len), 1);
        Bytes shared(len);
        ASSERT_EQ(EVP_PKEY_derive(ctx.get(), shared.data(), &len), 1);
        EXPECT_EQ(point.first, shared);
        EXPECT_EQ(point.second.size(), static_cast<std::size_t>(size));
    }
}

// The simulator reads the assembler's layout as well as the inner command: the same
// requests sent without the end-to-end session give the same kind of answers.
TEST_F(AsymWireTest, PlainRequestsAreReadFromTheAssemblerLayout) {
    const auto ec = ec_pair(NID_X9_62_prime256v1);
    const Bytes message = codec::testing::counting(64, 2);
    auto sig = ok(codec::process_ecdsa_sign_response(
        plain(ok(codec::create_ecdsa_sign_request(session_, ec.private_handle, sha(EVP_sha256(), message), 32))), 32));
    EXPECT_TRUE(openssl_verify(key_of(ec.public_handle), "SHA256", message, ok(codec::ecdsa_signature_into_der(sig))));

    const auto rsa = rsa_pair();
    const Bytes digest = sha(EVP_sha384(), message);
    const Bytes pss = ok(codec::process_rsa_pkcs_response(plain(ok(
        codec::create_rsa_pss_sign_request(session_, rsa.private_handle, digest, codec::DigestSelector::Sha384, 48, 256)))));
    EXPECT_TRUE(openssl_pss_verify(key_of(rsa.public_handle), EVP_sha384(), 48, message, pss));
    EXPECT_EQ(ok(codec::process_rsa_pkcs_verify_init_response(
                  plain(ok(codec::create_rsa_pkcs_verify_init_request(session_, rsa.public_handle))))),
              256);
    EXPECT_EQ(asym_->malformed_requests(), 0u);
}

TEST_F(AsymWireTest, FailuresComeBackAsFirmwareErrors) {
    const auto unknown = codec::process_ecdsa_sign_response(
        secure(ok(codec::create_ecdsa_sign_request(session_, 0x7777, Bytes(32, 1), 32))), 32);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().payload_as<core::FirmwareError>()->kind(), core::FirmwareErrorKind::InvalidObject);
    // A P-384 key's signature is not read as a P-256 one.
    const auto pair = ec_pair(NID_secp384r1);
    EXPECT_FALSE(codec::process_ecdsa_sign_response(
        secure(ok(codec::create_ecdsa_sign_request(session_, pair.private_handle, Bytes(48, 1), 48))), 32));
    EXPECT_EQ(asym_->malformed_requests(), 0u);
}

}  // namespace asym_commands_test
}  // namespace velmora::integration
