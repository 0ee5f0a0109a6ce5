// The session interface's operations built on its other operations, called through a
// ProviderSession& on two simulated HSMs: the template-driven key import and unwrap (their
// refusals before anything is sent, and a key imported and one unwrapped as OpenSSL made
// it), the object search, the IV joined in front of an AES-GCM wrap, and the operations
// the interface does not offer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "session/brelton_session.hpp"
#include "session/provider_session.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"

namespace velmora::integration {
namespace session_operation_interface_test {

using core::Attribute;
using core::KeyType;
using core::ObjectClass;
using T = core::AttributeTag;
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
// keys are found all the same.
TEST_F(SessionOperationInterfaceTest, FindObjectsWithoutCertificateStorageFindsTheKeys) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto key = import_aes(Bytes(16, 3), {Attribute::of<T::Label>(std::string("find-objects"))});
    const auto found = rt_.run(ops().find_objects({Attribute::of<T::Label>(std::string("find-objects"))}), kLongWait);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    ASSERT_EQ(found->keys.size(), 1U);
    EXPECT_EQ(found->keys.front().handle(), key.handle());
    EXPECT_TRUE(found->certificates.empty());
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
