// The session interface's operations built on its other operations, called through a
// ProviderSession& on two simulated HSMs: the template-driven key import and unwrap (their
// refusals before anything is sent, and a key imported and one unwrapped as OpenSSL made
// it), the object search, the IV joined in front of an AES-GCM wrap, and the operations
// the interface does not offer.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "ecdsa_keys.hpp"
#include "rsa_keys.hpp"
#include "session/admin/masked_users.hpp"
#include "session/admin/quorum_key_registration.hpp"
#include "session/admin/user_modify.hpp"
#include "session/binding/brelton_session.hpp"
#include "session/binding/provider_session.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/mechanisms/wrap_derive/sp800_108_derive.hpp"
#include "session/quorum/quorum_cluster.hpp"
#include "session/quorum/quorum_token_listing.hpp"
#include "sim/handler_wire.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::integration {
namespace session_operation_interface_test {

using core::Attribute;
using core::KeyType;
using core::ObjectClass;
using T = core::AttributeTag;
const core::UserRole kCryptoUser(core::UserRoleKind::CryptoUser);
using Bytes = std::vector<std::uint8_t>;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::AttributeTemplateError, core::ProviderError, core::DataError>(e);
}

Attribute class_of(ObjectClass c) { return Attribute::of<T::ObjectClass>(c); }
Attribute type_of(KeyType k) { return Attribute::of<T::KeyType>(k); }
Attribute value_of(const Bytes& v) { return Attribute::of<T::Value>(core::SecretBytes(v)); }

// AES key wrap without padding (RFC 3394, default IV) as OpenSSL computes it.
Bytes openssl_aes_key_wrap(const Bytes& kek, const Bytes& plain) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_wrap(), nullptr, kek.data(), nullptr), 1);
    Bytes out(plain.size() + 8);
    int n = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// What OpenSSL computes for the tables below.
namespace openssl {

using Pkey = std::shared_ptr<EVP_PKEY>;

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
    return out;
}

// A number of the key, big-endian without leading zeros.
Bytes number(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
}

Bytes octets(const EVP_PKEY* key, const char* name) {
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, name, nullptr, 0, &len);
    Bytes out(len);
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, name, out.data(), out.size(), &len), 1) << name;
    return out;
}

Bytes spki(EVP_PKEY* key) {
    const int len = i2d_PUBKEY(key, nullptr);
    Bytes out(static_cast<std::size_t>(std::max(len, 0)));
    unsigned char* p = out.data();
    i2d_PUBKEY(key, &p);
    return out;
}

// "AES-256-WRAP" with `iv` (RFC 3394) or "AES-256-WRAP-PAD" (RFC 5649).
Bytes key_wrap(const char* name, const Bytes& kek, const Bytes& iv, const Bytes& in) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    Bytes out(in.size() + 16);
    int len = 0;
    int fin = 0;
    const bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, kek.data(), iv.empty() ? nullptr : iv.data()) == 1 &&
                    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    EXPECT_TRUE(ok) << name;
    out.resize(ok ? static_cast<std::size_t>(len + fin) : 0);
    return out;
}

// AES-256-GCM: the ciphertext, then a 16-byte tag.
Bytes gcm_seal(const Bytes& kek, const Bytes& iv, const Bytes& aad, const Bytes& plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + 16);
    int len = 0;
    int fin = 0;
    const bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, kek.data(), iv.data()) == 1 &&
        EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
        EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    return out;
}

// RSA PKCS#1 v1.5 encryption, or RSA-OAEP with SHA-256 for both hashes.
Bytes rsa_encrypt(EVP_PKEY* key, bool oaep, const Bytes& in) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    std::size_t len = 0;
    const bool ok = EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) == 1 &&
                    (!oaep || (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
                               EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1)) &&
                    EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in.data(), in.size()) == 1;
    Bytes out(len);
    EXPECT_TRUE(ok && EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size()) == 1);
    out.resize(len);
    return out;
}

}  // namespace openssl

class SessionOperationInterfaceTest : public sim::testing::SimSessionSuite {
protected:
    void start() {
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}));
        log_in(codec::UserType::QX_CRYPTO_USER);
    }
    session::ProviderSession& ops() { return *session_; }
    std::size_t objects() const { return cluster_->store(0).size() + cluster_->store(1).size(); }
    // A persistent AES key through the template import.
    session::HsmKey import_aes(const Bytes& value, std::vector<Attribute> more = {}) {
        std::vector<Attribute> t = {class_of(ObjectClass::SecretKey), type_of(KeyType::Aes), value_of(value),
                                    Attribute::of<T::Token>(true)};
        t.insert(t.end(), more.begin(), more.end());
        auto key = rt_.run(ops().import_key(std::move(t)), kLongWait);
        EXPECT_TRUE(key.has_value()) << key.error().display();
        return std::move(*key);
    }
};

// Each operation the interface does not offer names itself, and nothing reaches an HSM.
TEST_F(SessionOperationInterfaceTest, OperationsNotOfferedNameThemselves) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto display = [](const auto& r) { return r ? std::string("ok") : shape_of(r.error()) + " " + r.error().display(); };
    const struct {
        std::string name;
        std::function<std::string()> run;
    } cases[] = {
        {"DES3 CBC DUKPT for BDK IPEK", [&] { return display(rt_.run(ops().des3_cbc_dukpt_ipek(1, 2, {}, 3, {}, 4), kLongWait)); }},
        {"DES3 ECB DUKPT for BDK IPEK", [&] { return display(rt_.run(ops().des3_ecb_dukpt_ipek(1, 2, 3, {}, 4), kLongWait)); }},
        {"Find Certificates", [&] { return display(rt_.run(ops().find_certificates_paged({}, 10, 0), kLongWait)); }},
        {"Generate CSR", [&] { return display(rt_.run(ops().generate_csr({}), kLongWait)); }},
        {"List Policy", [&] { return display(rt_.run(ops().list_policy(), kLongWait)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = c.run();
        EXPECT_EQ(text.rfind("Provider/OperationNotImplemented ", 0), 0U) << text;
        EXPECT_NE(text.find(c.name), std::string::npos) << text;
    }
    EXPECT_EQ(objects(), 0U);
}

// The template is judged before any builder sees it: only the first missing attribute is
// logged, and a pair that cannot be imported names both.
TEST_F(SessionOperationInterfaceTest, ImportKeyRefusesTemplatesItCannotPlace) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string kNoClass = "Attribute Object Class is missing for this operation.";
    const std::string kNoType = "Attribute Key Type is missing for this operation.";
    const struct {
        const char* what;
        std::vector<Attribute> object_template;
        std::string shape;
        std::string line;
    } cases[] = {
        {"neither", {value_of(Bytes(16, 1))}, "Attribute/IncompleteTemplate", kNoClass},
        {"no key type", {class_of(ObjectClass::SecretKey)}, "Attribute/IncompleteTemplate", kNoType},
        {"secret EC", {class_of(ObjectClass::SecretKey), type_of(KeyType::Ec)}, "Attribute/InvalidTemplate",
         "Invalid Object Class/Key Type combination for importing a key: SecretKey, Ec"},
        {"private AES", {type_of(KeyType::Aes), class_of(ObjectClass::PrivateKey)}, "Attribute/InvalidTemplate",
         "Invalid Object Class/Key Type combination for importing a key: PrivateKey, Aes"},
        {"ML-DSA", {class_of(ObjectClass::PublicKey), type_of(KeyType::MlDsa)}, "Attribute/InvalidTemplate",
         "Invalid Object Class/Key Type combination for importing a key: PublicKey, MlDsa"},
        {"certificate", {class_of(ObjectClass::Certificate), type_of(KeyType::Rsa)}, "Attribute/InvalidTemplate",
         "Invalid Object Class/Key Type combination for importing a key: Certificate, Rsa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::LogCapture logs;
        const auto key = rt_.run(ops().import_key(c.object_template), kLongWait);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(shape_of(key.error()), c.shape);
        EXPECT_TRUE(logs.contains(spdlog::level::err, c.line));
        if (c.line == kNoClass) {
            EXPECT_FALSE(logs.contains(spdlog::level::err, kNoType));
        }
    }
    EXPECT_EQ(objects(), 0U);
}

// A secret key's template reaches the AES import builder whole: both nodes hold the value;
// an attribute the builder refuses ends the import with the builder's refusal.
TEST_F(SessionOperationInterfaceTest, ImportKeyAndObjectByTemplate) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes value(32, 0x5A);
    const auto key = import_aes(value, {Attribute::of<T::Encrypt>(true)});
    for (std::size_t node = 0; node < 2; ++node) EXPECT_EQ(cluster_->store(node).secret_bytes(key.handle()), value);

    const auto before = objects();
    const auto refused = rt_.run(ops().import_key({class_of(ObjectClass::SecretKey), type_of(KeyType::Aes), value_of(value),
                                                   class_of(ObjectClass::SecretKey)}),
                                 kLongWait);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().name(), "Attribute");
    EXPECT_NE(shape_of(refused.error()), "Attribute/InvalidTemplate");
    EXPECT_EQ(objects(), before);

    auto none = rt_.run(ops().import_object({value_of(value)}), kLongWait);
    EXPECT_TRUE(std::holds_alternative<session::NoObjectClass>(none));
    auto imported = rt_.run(ops().import_object({class_of(ObjectClass::SecretKey), type_of(KeyType::Aes), value_of(value),
                                                 Attribute::of<T::Token>(true)}),
                            kLongWait);
    ASSERT_TRUE(std::holds_alternative<session::ImportedKey>(imported));
    const auto& outcome = std::get<session::ImportedKey>(imported).outcome;
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(cluster_->store(0).secret_bytes(outcome->handle()), value);
    // Without the cluster's certificate storage the certificate path answers its own refusal.
    auto certificate = rt_.run(ops().import_object({class_of(ObjectClass::Certificate)}), kLongWait);
    ASSERT_TRUE(std::holds_alternative<session::ImportedCertificate>(certificate));
    EXPECT_FALSE(std::get<session::ImportedCertificate>(certificate).outcome.has_value());
}

// The certificate search not offered (no certificate storage) finds no certificates; the
// keys are found all the same. A failed key search is the object search's answer.
TEST_F(SessionOperationInterfaceTest, FindObjectsWithoutCertificateStorageFindsTheKeys) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto key = import_aes(Bytes(16, 3), {Attribute::of<T::Label>(std::string("find-objects"))});
    const auto found = rt_.run(ops().find_objects({Attribute::of<T::Label>(std::string("find-objects"))}), kLongWait);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    ASSERT_EQ(found->keys.size(), 1U);
    EXPECT_EQ(found->keys.front().handle(), key.handle());
    EXPECT_TRUE(found->certificates.empty());

    // A key search that fails otherwise is the answer: an officer may not search by label.
    log_in(codec::UserType::QX_CRYPTO_OFFICER);
    const auto keys = rt_.run(ops().find_keys({Attribute::of<T::Label>(std::string("find-objects"))}), kLongWait);
    ASSERT_FALSE(keys.has_value());
    const auto refused = rt_.run(ops().find_objects({Attribute::of<T::Label>(std::string("find-objects"))}), kLongWait);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), keys.error().display());
}

// The unwrap dispatch refuses before anything reaches an HSM; with a valid template it
// unwraps what OpenSSL wrapped and what the session's own IV-prefixed AES-GCM wrap made.
TEST_F(SessionOperationInterfaceTest, UnwrapKeyDispatch) {
    ASSERT_NO_FATAL_FAILURE(start());
    namespace m = session::unwrap_key_mechanism;
    const Bytes kek_value(32, 0x11);
    const auto kek = import_aes(kek_value, {Attribute::of<T::Wrap>(true), Attribute::of<T::Unwrap>(true)});
    const std::vector<Attribute> aes_secret = {class_of(ObjectClass::SecretKey), type_of(KeyType::Aes),
                                               Attribute::of<T::Token>(true)};
    const auto before = objects();
    const struct {
        const char* what;
        std::vector<Attribute> object_template;
        session::UnwrapKeyMechanism mechanism;
        Bytes wrapped;
        std::string shape;
        std::string line;
        std::string text = {};
    } refusals[] = {
        {"no key type nor class", {}, m::AesNoPad{}, Bytes(24, 1), "Attribute/IncompleteTemplate",
         "No Key Type specified for unwrap"},
        {"no class", {type_of(KeyType::Aes)}, m::AesNoPad{}, Bytes(24, 1), "Attribute/IncompleteTemplate",
         "No Object Class specified for unwrap"},
        // The factory's refusal travels as an internal provider failure with its text.
        {"ML-DSA", {type_of(KeyType::MlDsa), class_of(ObjectClass::PrivateKey)}, m::AesNoPad{}, Bytes(24, 1),
         "Provider/InternalError", "", "KeyType MlDsa and ObjectClass PrivateKey"},
        {"RSA by OAEP", {type_of(KeyType::Rsa), class_of(ObjectClass::PrivateKey)}, m::RsaOaep{}, Bytes(24, 1),
         "Provider/InternalError", "", "KeyType Rsa and ObjectClass PrivateKey"},
        {"RSA by PKCS#1", {type_of(KeyType::Rsa), class_of(ObjectClass::PrivateKey)}, m::RsaPkcs{}, Bytes(24, 1),
         "Provider/InternalError", "", "KeyType Rsa and ObjectClass PrivateKey"},
        {"private AES", {type_of(KeyType::Aes), class_of(ObjectClass::PrivateKey)}, m::AesZeroPad{}, Bytes(24, 1),
         "Provider/InternalError", "", "KeyType Aes and ObjectClass PrivateKey"},
        {"GCM for ML-DSA", {type_of(KeyType::MlDsa), class_of(ObjectClass::PrivateKey)}, m::AesGcm{Bytes(12, 1), 128, {}},
         Bytes(24, 1), "Provider/InternalError", "", "KeyType MlDsa and ObjectClass PrivateKey"},
        {"16-byte IV", aes_secret, m::AesNoPad{Bytes(16, 0xA6)}, Bytes(24, 1), "InvalidIV", "IV for unwrap must be 8 bytes"},
        {"11 bytes with the IV in front", aes_secret, m::AesGcmIvPrefixed{128, std::nullopt}, Bytes(11, 1),
         "Data/DataInvalid", "Expect length of wrapped key data to be at least 12 bytes"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        test_support::LogCapture logs;
        const auto key = rt_.run(ops().unwrap_key(c.wrapped, kek, c.object_template, c.mechanism, std::nullopt, std::nullopt),
                                 kLongWait);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(shape_of(key.error()), c.shape);
        if (!c.line.empty()) {
            EXPECT_TRUE(logs.contains(spdlog::level::err, c.line));
        }
        if (!c.text.empty()) {
            EXPECT_NE(key.error().display().find(c.text), std::string::npos) << key.error().display();
        }
        if (c.line == "No Key Type specified for unwrap") {
            EXPECT_FALSE(logs.contains(spdlog::level::err, "No Object Class specified for unwrap"));
        }
    }
    EXPECT_EQ(objects(), before);

    const Bytes material(32, 0x77);
    for (const auto& iv : {std::optional<Bytes>{}, std::optional<Bytes>(Bytes(8, 0xA6))}) {
        SCOPED_TRACE(iv ? "default IV given" : "no IV");
        const auto key = rt_.run(ops().unwrap_key(openssl_aes_key_wrap(kek_value, material), kek, aes_secret,
                                                  m::AesNoPad{iv}, std::nullopt, std::nullopt),
                                 kLongWait);
        ASSERT_TRUE(key.has_value()) << key.error().display();
        EXPECT_EQ(cluster_->store(0).secret_bytes(key->handle()), material);
    }

    const auto target = import_aes(material, {Attribute::of<T::Extractable>(true)});
    const Bytes aad = {'a', 'a', 'd'};
    const auto wrapped =
        rt_.run(ops().wrap_key_aes_gcm_iv_prefixed(kek, target, 128, std::nullopt, aad, std::nullopt, std::nullopt), kLongWait);
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().display();
    EXPECT_EQ(wrapped->size(), 12 + material.size() + 16);
    const auto key = rt_.run(ops().unwrap_key(*wrapped, kek, aes_secret, m::AesGcmIvPrefixed{128, aad}, std::nullopt,
                                              std::nullopt),
                             kLongWait);
    ASSERT_TRUE(key.has_value()) << key.error().display();
    EXPECT_EQ(cluster_->store(1).secret_bytes(key->handle()), material);
}

// Every class and type pair the template import places, each with a key OpenSSL made: both
// HSMs hold an object of that class and type with the material given.
TEST_F(SessionOperationInterfaceTest, ImportKeyPlacesEachClassAndTypePair) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto rsa = rsa_keys::rsa_key(2048);
    const openssl::Pkey ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
    ASSERT_TRUE(rsa && ec);
    const Bytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    const auto number = [](EVP_PKEY* key, const char* name) {
        return core::BigEndianUnsignedBigInteger(openssl::number(key, name));
    };
    const auto secret_number = [](EVP_PKEY* key, const char* name) { return core::SecretBytes(openssl::number(key, name)); };
    Bytes scalar = openssl::number(ec.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    scalar.insert(scalar.begin(), 32 - scalar.size(), 0);
    const Bytes aes = openssl::random_bytes(32);
    const Bytes des3 = openssl::random_bytes(24);
    const Bytes generic = openssl::random_bytes(20);
    EVP_PKEY* r = rsa.get();
    const struct {
        const char* what;
        std::vector<Attribute> attributes;  // besides the class, the type and Token
        ObjectClass object_class;
        KeyType key_type;
        std::uint32_t sim_class;
        std::uint32_t sim_type;
        std::optional<Bytes> secret;         // a secret key's value
        EVP_PKEY* key = nullptr;             // an asymmetric key's OpenSSL key
        const char* private_part = nullptr;  // and, for a private key, its private number
    } cases[] = {
        {"AES", {value_of(aes)}, ObjectClass::SecretKey, KeyType::Aes, sim::kClassSecretKey, sim::kKeyTypeAes, aes},
        {"Triple-DES", {value_of(des3)}, ObjectClass::SecretKey, KeyType::Des3, sim::kClassSecretKey,
         sim::kKeyTypeDes3, des3},
        {"generic secret", {value_of(generic)}, ObjectClass::SecretKey, KeyType::GenericSecret, sim::kClassSecretKey,
         sim::kKeyTypeGenericSecret, generic},
        {"EC public", {Attribute::of<T::EcParams>(p256), Attribute::of<T::EcPoint>(openssl::octets(ec.get(), OSSL_PKEY_PARAM_PUB_KEY))},
         ObjectClass::PublicKey, KeyType::Ec, sim::kClassPublicKey, sim::kKeyTypeEc, std::nullopt, ec.get()},
        {"RSA public",
         {Attribute::of<T::Modulus>(number(r, OSSL_PKEY_PARAM_RSA_N)),
          Attribute::of<T::PublicExponent>(number(r, OSSL_PKEY_PARAM_RSA_E))},
         ObjectClass::PublicKey, KeyType::Rsa, sim::kClassPublicKey, sim::kKeyTypeRsa, std::nullopt, r},
        {"EC private", {Attribute::of<T::EcParams>(p256), value_of(scalar)}, ObjectClass::PrivateKey, KeyType::Ec,
         sim::kClassPrivateKey, sim::kKeyTypeEc, std::nullopt, ec.get(), OSSL_PKEY_PARAM_PRIV_KEY},
        {"RSA private",
         {Attribute::of<T::Modulus>(number(r, OSSL_PKEY_PARAM_RSA_N)),
          Attribute::of<T::PublicExponent>(number(r, OSSL_PKEY_PARAM_RSA_E)),
          Attribute::of<T::PrivateExponent>(secret_number(r, OSSL_PKEY_PARAM_RSA_D)),
          Attribute::of<T::Prime1>(secret_number(r, OSSL_PKEY_PARAM_RSA_FACTOR1)),
          Attribute::of<T::Prime2>(secret_number(r, OSSL_PKEY_PARAM_RSA_FACTOR2)),
          Attribute::of<T::Exponent1>(secret_number(r, OSSL_PKEY_PARAM_RSA_EXPONENT1)),
          Attribute::of<T::Exponent2>(secret_number(r, OSSL_PKEY_PARAM_RSA_EXPONENT2)),
          Attribute::of<T::Coefficient>(secret_number(r, OSSL_PKEY_PARAM_RSA_COEFFICIENT1))},
         ObjectClass::PrivateKey, KeyType::Rsa, sim::kClassPrivateKey, sim::kKeyTypeRsa, std::nullopt, r,
         OSSL_PKEY_PARAM_RSA_D},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Attribute> object_template = {class_of(c.object_class), type_of(c.key_type)};
        object_template.insert(object_template.end(), c.attributes.begin(), c.attributes.end());
        object_template.push_back(Attribute::of<T::Token>(true));
        const auto key = rt_.run(ops().import_key(std::move(object_template)), kLongWait);
        ASSERT_TRUE(key.has_value()) << key.error().display();
        for (std::size_t node = 0; node < 2; ++node) {
            SCOPED_TRACE("node " + std::to_string(node));
            const auto object = cluster_->store(node).object(key->handle());
            ASSERT_TRUE(object.has_value());
            EXPECT_EQ(object->object_class, c.sim_class);
            EXPECT_EQ(object->key_type, c.sim_type);
            if (c.secret) {
                EXPECT_EQ(cluster_->store(node).secret_bytes(key->handle()), *c.secret);
                continue;
            }
            const auto held = cluster_->store(node).evp_pkey(key->handle());
            ASSERT_NE(held, nullptr);
            EXPECT_EQ(sim::public_key_der(held.get()), openssl::spki(c.key));
            if (c.private_part != nullptr) {
                EXPECT_EQ(openssl::number(held.get(), c.private_part), openssl::number(c.key, c.private_part));
            }
        }
    }
}

// Each mechanism of the unwrap dispatch opens what OpenSSL wrapped: the new key holds the
// material on both HSMs.
TEST_F(SessionOperationInterfaceTest, UnwrapKeyOpensEachMechanism) {
    ASSERT_NO_FATAL_FAILURE(start());
    namespace m = session::unwrap_key_mechanism;
    const Bytes kek_value = openssl::random_bytes(32);
    const auto kek = import_aes(kek_value, {Attribute::of<T::Wrap>(true), Attribute::of<T::Unwrap>(true)});
    const auto rsa = rsa_keys::rsa_key(2048);
    ASSERT_NE(rsa, nullptr);
    const auto pair = rsa_keys::rsa_pair_on_both(*cluster_, rsa, {}, {});
    const auto rsa_private = ecdsa_keys::persistent_key(*cluster_, pair.private_handle);
    const Bytes material = openssl::random_bytes(32);
    const Bytes a6(8, 0xA6);
    Bytes padded = material;
    padded.insert(padded.end(), 8, 8);  // PKCS#5 of a whole number of blocks: one block of 8s
    const Bytes iv = openssl::random_bytes(12);
    const Bytes aad = {'u', 'n', 'w', 'r', 'a', 'p'};
    Bytes sealed_with_iv = iv;
    const Bytes sealed = openssl::gcm_seal(kek_value, iv, aad, material);
    sealed_with_iv.insert(sealed_with_iv.end(), sealed.begin(), sealed.end());
    // RSA-AES: a fresh AES key under RSA-OAEP, then the material under it with RFC 5649.
    const Bytes temporary = openssl::random_bytes(32);
    Bytes rsa_aes = openssl::rsa_encrypt(rsa.get(), true, temporary);
    const Bytes tail = openssl::key_wrap("AES-256-WRAP-PAD", temporary, {}, material);
    rsa_aes.insert(rsa_aes.end(), tail.begin(), tail.end());
    const struct {
        const char* what;
        session::UnwrapKeyMechanism mechanism;
        const session::HsmKey* unwrapping;
        Bytes wrapped;
    } cases[] = {
        {"AES zero padding", m::AesZeroPad{}, &kek, openssl::key_wrap("AES-256-WRAP-PAD", kek_value, {}, material)},
        {"AES PKCS#5 padding", m::AesPkcsPad{a6}, &kek, openssl::key_wrap("AES-256-WRAP", kek_value, a6, padded)},
        {"AES no padding", m::AesNoPad{std::nullopt}, &kek, openssl::key_wrap("AES-256-WRAP", kek_value, a6, material)},
        {"RSA-AES", m::RsaAes{256, core::HashAlgorithm::Sha256, core::HashAlgorithm::Sha256}, &rsa_private, rsa_aes},
        {"RSA-OAEP", m::RsaOaep{core::HashAlgorithm::Sha256, core::HashAlgorithm::Sha256}, &rsa_private,
         openssl::rsa_encrypt(rsa.get(), true, material)},
        {"RSA PKCS#1 v1.5", m::RsaPkcs{}, &rsa_private, openssl::rsa_encrypt(rsa.get(), false, material)},
        {"AES-GCM", m::AesGcm{iv, 128, aad}, &kek, sealed},
        {"AES-GCM with the IV in front", m::AesGcmIvPrefixed{128, aad}, &kek, sealed_with_iv},
    };
    const std::vector<Attribute> aes_secret = {class_of(ObjectClass::SecretKey), type_of(KeyType::Aes),
                                               Attribute::of<T::Token>(true)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto key = rt_.run(ops().unwrap_key(c.wrapped, *c.unwrapping, aes_secret, c.mechanism, std::nullopt,
                                                  std::nullopt),
                                 kLongWait);
        ASSERT_TRUE(key.has_value()) << key.error().display();
        for (std::size_t node = 0; node < 2; ++node) {
            EXPECT_EQ(cluster_->store(node).secret_bytes(key->handle()), material) << "node " << node;
        }
    }
}

// With the cluster's certificate storage the object import stores a certificate, the
// object search finds it beside the key of the same label, and the certificate family
// reads, renames and destroys it; the paged search stays not offered. One HSM: a
// certificate is stored on one HSM only, and a search asks one.
TEST_F(SessionOperationInterfaceTest, CertificateStoreAndObjectsWithStorage) {
    sim::SimCluster::Options options{.nodes = 1, .configure = [](std::size_t, sim::SimNodeConfig& c) {
                                         c.mgmt.allowed_features = {"CertificateOperations"};
                                     }};
    ASSERT_NO_FATAL_FAILURE(start_session(std::move(options), sim::testing::quick_session_hooks(),
                                          R"({"certificate_storage":true})"));
    log_in(codec::UserType::QX_CRYPTO_USER);
    const auto label = [](std::string text) { return Attribute::of<T::Label>(std::move(text)); };
    auto imported = rt_.run(ops().import_object({class_of(ObjectClass::Certificate), label("objects"),
                                                 Attribute::of<T::Value>(core::SecretBytes(Bytes(32, 0x30)))}),
                            kLongWait);
    ASSERT_TRUE(std::holds_alternative<session::ImportedCertificate>(imported));
    const auto& certificate = std::get<session::ImportedCertificate>(imported).outcome;
    ASSERT_TRUE(certificate.has_value()) << certificate.error().display();
    const auto key = import_aes(Bytes(16, 5), {label("objects")});

    const auto found = rt_.run(ops().find_objects({label("objects")}), kLongWait);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    ASSERT_EQ(found->keys.size(), 1U);
    EXPECT_EQ(found->keys.front().handle(), key.handle());
    ASSERT_EQ(found->certificates.size(), 1U);

    const auto handle = std::make_shared<session::CertificateHandle>(found->certificates.front());
    ASSERT_TRUE(rt_.run(ops().set_certificate_attributes(handle, {label("renamed")}), kLongWait).has_value());
    const auto values = rt_.run(ops().get_all_certificate_attribute_values(handle), kLongWait);
    ASSERT_TRUE(values.has_value()) << values.error().display();
    EXPECT_NE(std::find(values->begin(), values->end(), codec::cert_store::AttributeValueEntry(label("renamed"))),
              values->end());
    const auto renamed = rt_.run(ops().find_certificates({label("renamed")}), kLongWait);
    ASSERT_TRUE(renamed.has_value()) << renamed.error().display();
    EXPECT_EQ(renamed->size(), 1U);
    const auto paged = rt_.run(ops().find_certificates_paged({label("renamed")}, 10, 0), kLongWait);
    ASSERT_FALSE(paged.has_value());
    EXPECT_EQ(paged.error().display(), "The following operation is not implemented: Find Certificates.");

    ASSERT_TRUE(rt_.run(ops().destroy_certificate(std::make_unique<session::CertificateHandle>(*handle)), kLongWait)
                    .has_value());
    const auto after = rt_.run(ops().find_objects({label("renamed")}), kLongWait);
    ASSERT_TRUE(after.has_value()) << after.error().display();
    EXPECT_TRUE(after->keys.empty());
    EXPECT_TRUE(after->certificates.empty());
}

// Outcome of an operation as one text: "ok" or the error's own text.
template <class R>
std::string outcome_of(const R& r) {
    return r ? std::string("ok") : r.error().display();
}

// The management families answer through the interface what their operations answer: a
// crypto user reads the cluster's users, quorum values, tokens, time limits and policies;
// is refused what needs an officer, and what the cluster's features do not allow; and no
// HSM gains or loses a user.
TEST_F(SessionOperationInterfaceTest, ManagementFamiliesThroughTheInterface) {
    ASSERT_NO_FATAL_FAILURE(start());
    using session::QuorumService;
    const auto secret = [](std::string_view s) { return common::SecretVec::copy_of(Bytes(s.begin(), s.end())); };
    const auto users_before = cluster_->mgmt(0).user_count() + cluster_->mgmt(1).user_count();
    const struct {
        const char* what;
        std::function<std::string()> run;
        std::string outcome;
    } cases[] = {
        {"list users", [&] { return outcome_of(rt_.run(ops().list_users(), kLongWait)); }, "ok"},
        {"create user",
         [&] { return outcome_of(rt_.run(ops().create_user("erin", secret("pw"), kCryptoUser, std::nullopt), kLongWait)); },
         "An Admin must be logged in to create a user"},
        {"delete user", [&] { return outcome_of(rt_.run(ops().delete_user("erin", kCryptoUser, std::nullopt), kLongWait)); },
         "An Admin must be logged in to delete a user"},
        {"change password",
         [&] {
             return outcome_of(rt_.run(
                 ops().change_user_password("erin", secret(""), kCryptoUser, std::nullopt, std::nullopt, false), kLongWait));
         },
         "Invalid password length"},
        {"list quorum tokens", [&] { return outcome_of(rt_.run(ops().list_quorum_tokens(), kLongWait)); }, "ok"},
        {"list quorum values",
         [&] { return outcome_of(rt_.run(ops().list_quorum_values(session::wire_service(QuorumService::UserManagement)), kLongWait)); },
         "ok"},
        {"list token time-outs", [&] { return outcome_of(rt_.run(ops().list_quorum_token_timeouts(), kLongWait)); }, "ok"},
        {"set quorum value",
         [&] { return outcome_of(rt_.run(ops().set_quorum_value(QuorumService::UserManagement, 2, std::nullopt), kLongWait)); },
         "An Admin must be logged in to set quorum value"},
        {"set token time-out",
         [&] { return outcome_of(rt_.run(ops().set_quorum_token_timeout(std::chrono::minutes(5), true), kLongWait)); },
         "An Admin must be logged in to set token timeout"},
        {"delete all tokens", [&] { return outcome_of(rt_.run(ops().delete_quorum_token(std::nullopt), kLongWait)); }, "ok"},
        {"get audit level", [&] { return outcome_of(rt_.run(ops().get_audit_log_level(), kLongWait)); }, "ok"},
        {"set audit level",
         [&] {
             return outcome_of(
                 rt_.run(ops().set_audit_log_level(session::AuditLogLevel::ManagementOnly, std::nullopt), kLongWait));
         },
         "The following operation is not implemented: Enable audit log level."},
        {"get policy",
         [&] { return outcome_of(rt_.run(ops().get_policy({core::PolicyType::CryptoLogging, false}), kLongWait)); }, "ok"},
        {"set policy",
         [&] {
             return outcome_of(rt_.run(ops().set_policy({core::PolicyType::CryptoLogging, true}, std::nullopt), kLongWait));
         },
         "An Admin must be logged in to set policy on an HSM"},
        {"list trust anchors", [&] { return outcome_of(rt_.run(ops().list_mtls_trust_anchors(), kLongWait)); }, "ok"},
        {"get mTLS enforcement",
         [&] { return outcome_of(rt_.run(ops().get_mtls_enforcement({core::PolicyType::EnforceMtls, false}), kLongWait)); },
         "ok"},
        {"set mTLS enforcement",
         [&] {
             return outcome_of(
                 rt_.run(ops().set_mtls_enforcement({core::PolicyType::EnforceMtls, true}, std::nullopt), kLongWait));
         },
         "An Admin must be logged in to set policy on an HSM"},
        {"register trust anchor",
         [&] { return outcome_of(rt_.run(ops().register_mtls_trust_anchor("not a certificate", std::nullopt), kLongWait)); },
         "Invalid Certificate: Failed to decode the certificate. Error: No valid certificates found in the provided object."},
        {"extract unknown user",
         [&] { return outcome_of(rt_.run(ops().extract_masked_user("nobody", kCryptoUser), kLongWait)); }, "Specified user does not exist"},
        {"insert masked user",
         [&] { return outcome_of(rt_.run(ops().insert_masked_user(session::MaskedUser{}), kLongWait)); }, "The following operation is not implemented: insert masked user."},
        {"generate token",
         [&] { return outcome_of(rt_.run(ops().generate_quorum_token(QuorumService::UserManagement, std::nullopt), kLongWait)); },
         "The desired action cannot be performed because an appropriate user is not logged in."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), c.outcome);
    }
    EXPECT_EQ(cluster_->mgmt(0).user_count() + cluster_->mgmt(1).user_count(), users_before);
}

// An officer's changes through the interface: a user created and given a new password on
// both HSMs; a user exported, deleted everywhere and taken in again by both HSMs.
TEST_F(SessionOperationInterfaceTest, OfficerChangesUsersThroughTheInterface) {
    sim::SimCluster::Options options{.nodes = 2, .configure = [](std::size_t, sim::SimNodeConfig& node) {
                                         node.mgmt.officer_password = Bytes{'o', 'k'};
                                         node.mgmt.allowed_features = {"InsertMaskedUserObject"};
                                     }};
    ASSERT_NO_FATAL_FAILURE(start_session(std::move(options)));
    session::LoginCredentials officer{connection::UserCredentials{codec::UserType::QX_CRYPTO_OFFICER,
                                                                  marshaling::new_fixed_username("admin").value(),
                                                                  common::SecretVec::copy_of(Bytes{'o', 'k'})},
                                      nullptr};
    auto login = rt_.run(session::session_login(session_->internal(), std::move(officer)), kLongWait);
    ASSERT_TRUE(login.has_value()) << login.error().display();
    const auto secret = [](std::string_view s) { return common::SecretVec::copy_of(Bytes(s.begin(), s.end())); };
    const auto on_both = [&](const std::string& name, std::string_view password) {
        const Bytes pw(password.begin(), password.end());
        return cluster_->mgmt(0).user_matches(name, 1, pw) && cluster_->mgmt(1).user_matches(name, 1, pw);
    };

    EXPECT_EQ(outcome_of(rt_.run(ops().create_user("erin", secret("first"), kCryptoUser, std::nullopt), kLongWait)), "ok");
    EXPECT_TRUE(on_both("erin", "first"));
    EXPECT_EQ(outcome_of(rt_.run(ops().change_user_password("erin", secret("second"), kCryptoUser, std::nullopt,
                                                            std::nullopt, false),
                                 kLongWait)),
              "ok");
    EXPECT_TRUE(on_both("erin", "second"));

    auto masked = rt_.run(ops().extract_masked_user("erin", kCryptoUser), kLongWait);
    ASSERT_TRUE(masked.has_value()) << masked.error().display();
    EXPECT_EQ(masked->user.name, "erin");
    EXPECT_EQ(outcome_of(rt_.run(ops().delete_user("erin", kCryptoUser, std::nullopt), kLongWait)), "ok");
    EXPECT_FALSE(cluster_->mgmt(0).user_matches("erin", 1, Bytes{'s', 'e', 'c', 'o', 'n', 'd'}));
    EXPECT_EQ(outcome_of(rt_.run(ops().insert_masked_user(*masked), kLongWait)), "ok");
    EXPECT_TRUE(on_both("erin", "second"));
}

// A key's masked object comes back through the interface to nodes that lost the key; a
// key is shared only with a user the HSMs know; the session holds its own keys only.
TEST_F(SessionOperationInterfaceTest, KeyFamiliesThroughTheInterface) {
    ASSERT_NO_FATAL_FAILURE(start());
    constexpr std::uint16_t kOwner = 3;
    for (std::size_t node = 0; node < 2; ++node) {
        for (const auto& [name, id] : {std::pair{"alice", kOwner}, std::pair{"bob", std::uint16_t{4}}}) {
            sim::SimUser user;
            user.name = name;
            user.id = id;
            user.type = 1;
            cluster_->mgmt(node).add_user(std::move(user));
        }
    }
    const Bytes value(32, 0x6C);
    const auto key = import_aes(value);
    for (std::size_t node = 0; node < 2; ++node) ASSERT_TRUE(cluster_->store(node).set_owner(key.handle(), kOwner));
    auto masked = rt_.run(ops().extract_masked_object(key, false), kLongWait);
    ASSERT_TRUE(masked.has_value()) << masked.error().display();
    for (std::size_t node = 0; node < 2; ++node) ASSERT_TRUE(cluster_->store(node).destroy(key.handle()));
    Bytes handle;
    for (int i = 7; i >= 0; --i) handle.push_back(static_cast<std::uint8_t>(key.handle() >> (8 * i)));
    EXPECT_EQ(outcome_of(rt_.run(ops().insert_masked_object(handle, *masked), kLongWait)), "ok");
    for (std::size_t node = 0; node < 2; ++node) EXPECT_EQ(cluster_->store(node).secret_bytes(key.handle()), value);
    EXPECT_EQ(outcome_of(rt_.run(ops().insert_masked_object(Bytes(4, 1), *masked), kLongWait)), "The specified key handle is not valid.");

    for (std::size_t node = 0; node < 2; ++node) ASSERT_TRUE(cluster_->store(node).set_owner(key.handle(), kOwner));
    const auto share = [&](std::string user) {
        return outcome_of(
            rt_.run(ops().share_key(key, std::move(user), kCryptoUser, session::ShareOperation::Share, std::nullopt), kLongWait));
    };
    EXPECT_EQ(share("bob"), "ok");
    EXPECT_EQ(share("nobody"), "Specified user does not exist");

    const auto held = ops().hold_key(key);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->session.get(), &ops());
    EXPECT_EQ(held->key.handle(), key.handle());
    struct ForeignKey final : session::ProviderKey {};
    EXPECT_FALSE(ops().hold_key(ForeignKey{}).has_value());

    const auto info = rt_.run(ops().get_key_info(key), kLongWait);
    ASSERT_TRUE(info.has_value()) << info.error().display();
    const auto gone = import_aes(Bytes(16, 9));
    for (std::size_t node = 0; node < 2; ++node) ASSERT_TRUE(cluster_->store(node).destroy(gone.handle()));
    EXPECT_EQ(outcome_of(rt_.run(ops().get_key_info(gone), kLongWait)), "No matching key found.");
}

template <class Op>
boost::asio::awaitable<std::string> outcome_after(Op op) {
    auto result = co_await std::move(op);
    co_return outcome_of(result);
}

boost::asio::awaitable<std::string> imported_key_after(boost::asio::awaitable<session::ImportedObject> op) {
    auto imported = co_await std::move(op);
    const auto* key = std::get_if<session::ImportedKey>(&imported);
    co_return key == nullptr ? std::string("not a key") : outcome_of(key->outcome);
}

// An operation keeps its session: made, and then the last outside reference to the session
// dropped before it starts, it completes; one that waits on held answers keeps the session
// alive meanwhile.
TEST_F(SessionOperationInterfaceTest, OperationKeepsItsSessionWhenTheLastReferenceGoes) {
    ASSERT_NO_FATAL_FAILURE(start());
    constexpr std::uint16_t kOwner = 3;
    for (std::size_t node = 0; node < 2; ++node) {
        for (const auto& [name, id] : {std::pair{"alice", kOwner}, std::pair{"bob", std::uint16_t{4}}}) {
            sim::SimUser user;
            user.name = name;
            user.id = id;
            user.type = 1;
            cluster_->mgmt(node).add_user(std::move(user));
        }
    }
    const auto key = import_aes(Bytes(32, 0x5A), {Attribute::of<T::Label>(std::string("kept-session"))});
    for (std::size_t node = 0; node < 2; ++node) ASSERT_TRUE(cluster_->store(node).set_owner(key.handle(), kOwner));
    const Bytes aes_value(16, 0x21);
    Bytes handle_bytes;
    for (int i = 7; i >= 0; --i) handle_bytes.push_back(static_cast<std::uint8_t>(key.handle() >> (8 * i)));

    using Outcome = boost::asio::awaitable<std::string>;
    // The held command reaches every HSM; none: the operation is only started late.
    const struct {
        const char* what;
        std::optional<std::uint16_t> held;
        std::function<Outcome(session::ProviderSession&)> make;
        std::string outcome;
    } cases[] = {
        {"find objects", 0xCD,
         [](session::ProviderSession& s) {
             return outcome_after(s.find_objects({Attribute::of<T::Label>(std::string("kept-session"))}));
         },
         "ok"},
        {"list users", 0xFD, [](session::ProviderSession& s) { return outcome_after(s.list_users()); }, "ok"},
        {"delete all tokens", 0xDE,
         [](session::ProviderSession& s) { return outcome_after(s.delete_quorum_token(std::nullopt)); }, "ok"},
        {"share key", 0x12,
         [&](session::ProviderSession& s) {
             return outcome_after(s.share_key(key, "bob", kCryptoUser, session::ShareOperation::Share, std::nullopt));
         },
         "ok"},
        {"extract masked object", std::nullopt,
         [&](session::ProviderSession& s) { return outcome_after(s.extract_masked_object(key, false)); }, "ok"},
        {"insert masked object", std::nullopt,
         [](session::ProviderSession& s) { return outcome_after(s.insert_masked_object(Bytes(4, 1), Bytes(8, 2))); },
         "The specified key handle is not valid."},
        {"import key", std::nullopt,
         [&](session::ProviderSession& s) {
             return outcome_after(s.import_key({class_of(ObjectClass::SecretKey), type_of(KeyType::Aes), value_of(aes_value)}));
         },
         "ok"},
        {"import object", std::nullopt,
         [&](session::ProviderSession& s) {
             return imported_key_after(
                 s.import_object({class_of(ObjectClass::SecretKey), type_of(KeyType::Aes), value_of(aes_value)}));
         },
         "ok"},
        {"unwrap key", std::nullopt,
         [&](session::ProviderSession& s) {
             return outcome_after(s.unwrap_key(Bytes(24, 1), key, {class_of(ObjectClass::SecretKey)},
                                               session::unwrap_key_mechanism::AesZeroPad{}, std::nullopt, {}));
         },
         "Incomplete template"},
        {"get policy", 0x72,
         [](session::ProviderSession& s) { return outcome_after(s.get_policy({core::PolicyType::CryptoLogging, false})); },
         "ok"},
        {"key info", 0x10,
         [&](session::ProviderSession& s) { return outcome_after(s.get_key_info(std::vector<session::HsmKey>{key})); }, "ok"},
        {"generate random", std::nullopt, [](session::ProviderSession& s) { return outcome_after(s.generate_random(16)); },
         "ok"},
        {"digest", std::nullopt,
         [](session::ProviderSession& s) { return outcome_after(s.digest(core::DigestMechanism::DigestSha256)); }, "ok"},
        {"find key by handle", std::nullopt,
         [&](session::ProviderSession& s) { return outcome_after(s.find_key_by_handle(handle_bytes)); }, "ok"},
        {"all attributes", std::nullopt, [&](session::ProviderSession& s) { return outcome_after(s.get_all_attributes(key)); },
         "ok"},
        {"point multiplication", std::nullopt,
         [&](session::ProviderSession& s) { return outcome_after(s.ec_point_multiplication(key, session::PeerPoint(Bytes(65, 4)))); },
         "The following operation is not implemented: ecdh_without_derivation option not configured, check Velmora "
         "client configuration."},
        {"export public key", std::nullopt,
         [&](session::ProviderSession& s) { return outcome_after(s.export_public_key(key)); },
         "Failed to get ExportPublicKey response. Error: Key/Token not found or Invalid key-handle/token is passed to this "
         "operation. Internal error code: 0x000000A8"},
        {"list trust anchors", std::nullopt,
         [](session::ProviderSession& s) { return outcome_after(s.list_mtls_trust_anchors()); }, "ok"},
        {"find certificates", std::nullopt,
         [](session::ProviderSession& s) { return outcome_after(s.find_certificates({})); },
         "The following operation is not implemented: Find Certificates."},
        {"AES-GCM check", std::nullopt,
         [&](session::ProviderSession& s) { return outcome_after(s.aes_gcm_encrypt_init(key, std::nullopt, 128)); },
         "ok"},
        {"CMAC sign", std::nullopt, [&](session::ProviderSession& s) { return outcome_after(s.cmac_sign(key)); }, "ok"},
        {"ECDSA sign", std::nullopt,
         [&](session::ProviderSession& s) { return outcome_after(s.ecdsa_sign_with_no_digest(key, std::nullopt)); },
         "The specified key handle is not valid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session_ = rt_.run(session::create_session(provider_, true));
        const std::weak_ptr<session::BreltonSession> watch = session_;
        if (c.held) {
            for (std::size_t node = 0; node < 2; ++node) cluster_->hsm(node).hold_answers(sim::handler_wire::kMsgLibrary, *c.held);
        }
        Outcome op = c.make(*session_);
        session_.reset();
        if (watch.expired()) {
            ADD_FAILURE() << "the operation does not hold its session";
            continue;  // never started: it would run on a destroyed session
        }
        auto done = std::async(std::launch::async, [&] { return rt_.run(std::move(op), kLongWait); });
        if (c.held) {
            sim::HsmSimulator& first = cluster_->hsm(0);
            EXPECT_TRUE(first.wait_until([&] { return first.held_answers() > 0; }));
            EXPECT_FALSE(watch.expired());
            for (std::size_t node = 0; node < 2; ++node) cluster_->hsm(node).release_held_answers();
        }
        EXPECT_EQ(test_support::wait_get(done), c.outcome);
    }
}

// The three derivation templates derive their own kind of key from one base key.
TEST_F(SessionOperationInterfaceTest, Sp800108DeriveTemplates) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto base = import_aes(Bytes(32, 0x42), {Attribute::of<T::Derive>(true)});
    const struct {
        const char* what;
        session::ProviderKeyBuilder builder;
        std::uint64_t size;
        KeyType type;
    } cases[] = {
        {"AES", ops().sp800_108_derive_aes_key_builder(), 32, KeyType::Aes},
        {"generic secret", ops().sp800_108_derive_generic_secret_key_builder(), 20, KeyType::GenericSecret},
        {"Triple-DES", ops().sp800_108_derive_des3_key_builder(), 24, KeyType::Des3},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.builder.attribute_template_builder.validate_attribute(Attribute::of<T::Size>(c.size)).has_value());
        auto derived = rt_.run(session::sp800_108_derive_key(std::move(c.builder), base, codec::Sp800108Prf::AesCmac,
                                                             codec::Sp800108FixedInfoForm{.fixed_info = Bytes(12, 0x24)}),
                               kLongWait);
        ASSERT_TRUE(derived.has_value()) << derived.error().display();
        for (std::size_t node = 0; node < 2; ++node) {
            EXPECT_EQ(cluster_->store(node).secret_bytes(derived->handle()).value_or(Bytes{}).size(), c.size);
        }
    }
}

// The joined form takes exactly a 12-byte IV: another length would shift the wrapped key.
TEST(SessionOperationJoin, AesGcmIvMustBeTwelveBytes) {
    const Bytes wrapped(40, 0x3C);
    auto joined = session::join_aes_gcm_iv_and_key({Bytes(12, 0x01), wrapped});
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(Bytes(joined->begin(), joined->begin() + 12), Bytes(12, 0x01));
    EXPECT_EQ(Bytes(joined->begin() + 12, joined->end()), wrapped);
    test_support::LogCapture logs;
    auto refused = session::join_aes_gcm_iv_and_key({Bytes(16, 0x01), wrapped});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(test_support::error_shape<core::ProviderError>(refused.error()), "Provider/FunctionFailed");
    EXPECT_TRUE(logs.contains(spdlog::level::err, "AES GCM IV unexpected byte length: 16"));
}

}  // namespace session_operation_interface_test
}  // namespace velmora::integration
