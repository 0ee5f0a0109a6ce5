/*
 * Exercises building the TLS context for a server connection from CA texts and an optional client
 * identity, and decoding the client's private key. The key can reach context creation as PEM text
 * alone or with a `ClientKey` decoded beforehand; the first test takes the one path, the last test
 * the other, and both expect the same error and log lines for an encrypted key. One generated PKI
 * serves the whole suite. Where log lines are checked, the capture is opened before the call under
 * test.
 */
#include "tls/server_connection_context.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "sim/test_pki.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"
#include "tls/openssl_ptr.hpp"

namespace velmora::tls {
namespace server_connection_context_test {

using test_support::IsError;

using spdlog::level::err;

class ServerConnectionContext : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new sim::TestPki(sim::TestPki::generate()); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    static SecretBytes secret(std::string s) { return SecretBytes::from_string(std::move(s)); }
    // Leaves `key`, the decoded form, unset; a test that wants contexts to use a key decoded
    // beforehand assigns it afterwards.
    static ClientIdentityPem identity(const std::string& cert, const std::string& key) { return {cert, secret(key)}; }

    static std::string encrypted_key_pem(const std::string& key_pem) {
        BioPtr in(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
        EvpPkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
        BioPtr out(BIO_new(BIO_s_mem()));
        // The array holds 12 bytes with its terminating null, so the passphrase length passed on
        // is 11.
        const char pass[] = "secret-pass";
        PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_128_cbc(), pass, sizeof pass - 1, nullptr, nullptr);
        char* data = nullptr;
        const long len = BIO_get_mem_data(out.get(), &data);
        return std::string(data, static_cast<std::size_t>(len));
    }
    static EvpPkeyPtr read_key(const std::string& key_pem) {
        BioPtr in(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
        return EvpPkeyPtr(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    }
    static std::string bio_text(BIO* bio) {
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        return std::string(data, static_cast<std::size_t>(len));
    }
    // The key type's own structure ("RSA PRIVATE KEY", "EC PRIVATE KEY"), encrypted the old way if asked.
    static std::string traditional_pem(const std::string& key_pem, bool encrypted) {
        EvpPkeyPtr key = read_key(key_pem);
        BioPtr out(BIO_new(BIO_s_mem()));
        unsigned char pass[] = "secret-pass";
        // In this older form the encryption shows in header lines inside the block while the BEGIN
        // label stays the same, whereas encrypted PKCS#8 has a label of its own. The 11 is the
        // passphrase length without its null.
        PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), encrypted ? EVP_aes_128_cbc() : nullptr,
                                             encrypted ? pass : nullptr, encrypted ? 11 : 0, nullptr, nullptr);
        return bio_text(out.get());
    }
    // The "EC PARAMETERS" block a key file may start with.
    static std::string parameters_pem(const std::string& key_pem) {
        EvpPkeyPtr key = read_key(key_pem);
        BioPtr out(BIO_new(BIO_s_mem()));
        PEM_write_bio_Parameters(out.get(), key.get());
        return bio_text(out.get());
    }
    static sim::TestPki* pki_;
};
sim::TestPki* ServerConnectionContext::pki_ = nullptr;

TEST_F(ServerConnectionContext, BuildsFromConfiguration) {
    using Kind = ServerConnectionError::Kind;
    struct Case {
        const char* name;
        std::vector<std::string> cas;
        std::optional<std::pair<std::string, std::string>> identity;  // cert, key
        std::optional<Kind> error;
        std::vector<std::string> error_logs;
    };
    const auto& p = *pki_;
    // The three identity faults end in the same InvalidClientCert, so the log lines are what tells
    // them apart. An encrypted key logs two: the reason, then the general load failure. The pkcs12
    // line stops at "Error: " because OpenSSL's own reason follows there. One good CA text does
    // not make up for a bad one beside it.
    const std::vector<Case> cases = {
        {"CA only", {p.ca.cert_pem()}, std::nullopt, std::nullopt, {}},
        {"CA and client identity", {p.ca.cert_pem(), p.other_ca.cert_pem()}, std::pair{p.client.cert_pem, p.client.key_pem},
         std::nullopt, {}},
        {"key of another certificate", {p.ca.cert_pem()}, std::pair{p.client.cert_pem, p.other_client.key_pem},
         Kind::InvalidClientCert, {"Cert format conversion failed: Failed to create pkcs12 certificate. Error: "}},
        {"encrypted key", {p.ca.cert_pem()}, std::pair{p.client.cert_pem, encrypted_key_pem(p.client.key_pem)},
         Kind::InvalidClientCert,
         {"Fail to read the pem file. Reason: pem file is encrypted",
          "Cert format conversion failed: Failed to load PEM formatted private key bytes."}},
        {"certificate not PEM", {p.ca.cert_pem()}, std::pair{std::string("not a certificate"), p.client.key_pem},
         Kind::InvalidClientCert, {"Cert format conversion failed: Failed to load PEM formatted certificate string."}},
        {"second CA text not a certificate", {p.ca.cert_pem(), "garbage"}, std::nullopt, Kind::InvalidCACertificate, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened anew for each case and ahead of the call, so that the lines checked below belong
        // to this case.
        test_support::LogCapture logs;
        ServerTlsConfig config;
        config.ca_certificates = c.cas;
        if (c.identity) config.client_identity = identity(c.identity->first, c.identity->second);
        auto ctx = create_server_connection_context(config);
        if (!c.error) {
            // The text behind << is evaluated only when the check fails, so `error()` is not
            // called on a context that was built.
            EXPECT_TRUE(ctx.has_value()) << ctx.error().display();
            continue;
        }
        ASSERT_THAT(ctx, IsError(*c.error));
        EXPECT_FALSE(ctx.error().is_retryable());
        for (const auto& line : c.error_logs) EXPECT_TRUE(logs.contains(err, line)) << line;
        if (*c.error == Kind::InvalidCACertificate) {
            EXPECT_TRUE(logs.records().empty()) << "nothing is logged";
        }
    }
}

// Every PEM form of a key file decodes to the key itself; an encrypted one is refused as such.
TEST_F(ServerConnectionContext, ClientKeyDecodesEachPemForm) {
    auto issued = [](sim::KeyKind kind) {
        sim::CertSpec spec;
        spec.common_name = "velmora-test-client";
        spec.key = kind;
        return pki_->ca.issue(spec);
    };
    const sim::IssuedCert rsa = issued(sim::KeyKind::Rsa2048);
    const sim::IssuedCert ed25519 = issued(sim::KeyKind::Ed25519);
    const std::string& ec = pki_->client.key_pem;
    struct Case {
        const char* name;
        std::string original;  // the key, PKCS#8
        std::string pem;       // the text decoded
        // When `decodes` is false, `encrypted` tells a key that needs a passphrase from text that
        // holds no private key.
        bool decodes;
        bool encrypted;
    };
    // In the parameters row the first PEM block is not the key, so decoding has to go on to the
    // next one. A certificate is well-formed PEM and still fails, without counting as encrypted.
    const std::vector<Case> cases = {
        {"EC, PKCS#8", ec, ec, true, false},
        {"RSA, PKCS#8", rsa.key_pem, rsa.key_pem, true, false},
        {"Ed25519, PKCS#8", ed25519.key_pem, ed25519.key_pem, true, false},
        {"RSA, its own structure", rsa.key_pem, traditional_pem(rsa.key_pem, false), true, false},
        {"EC, its own structure", ec, traditional_pem(ec, false), true, false},
        {"EC after its parameters", ec, parameters_pem(ec) + traditional_pem(ec, false), true, false},
        {"PKCS#8 encrypted", ec, encrypted_key_pem(ec), false, true},
        {"own structure encrypted", rsa.key_pem, traditional_pem(rsa.key_pem, true), false, true},
        {"a certificate", ec, pki_->client.cert_pem, false, false},
        {"not PEM", ec, "not a key", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        // Both outcomes give back an object: after a failure `key()` is null and `failure()` holds
        // the reasons.
        const auto key = ClientKey::decode(secret(c.pem));
        EXPECT_TRUE(logs.records().empty()) << "a decode logs nothing; each context reports its failure";
        ASSERT_EQ(key->key() != nullptr, c.decodes) << key->failure().reasons;
        if (!c.decodes) {
            EXPECT_EQ(key->failure().encrypted, c.encrypted);
            EXPECT_FALSE(key->failure().reasons.empty());
            continue;
        }
        BioPtr in(BIO_new_mem_buf(c.original.data(), static_cast<int>(c.original.size())));
        EvpPkeyPtr expected(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
        // EVP_PKEY_eq returns 1 for equal keys and 0 or a negative number otherwise, so the result
        // is compared with 1 and not taken as a truth value.
        EXPECT_EQ(EVP_PKEY_eq(key->key(), expected.get()), 1);
        EXPECT_EQ(EVP_PKEY_get_bits(key->key()), EVP_PKEY_get_bits(expected.get()));
    }
}

// One decoded key serves every context: each presents that very key with the PEM text's
// certificate, and a key that did not decode fails each context as its text would.
TEST_F(ServerConnectionContext, ContextsShareTheDecodedKey) {
    ServerTlsConfig config;
    config.ca_certificates = {pki_->ca.cert_pem()};
    config.client_identity = identity(pki_->client.cert_pem, pki_->client.key_pem);
    config.client_identity->key = ClientKey::decode(config.client_identity->private_key_pem);
    BioPtr in(BIO_new_mem_buf(pki_->client.cert_pem.data(), static_cast<int>(pki_->client.cert_pem.size())));
    X509Ptr expected(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    // The context of the first pass is destroyed before the second pass begins, so a context must
    // hold its own reference to the key and leave the shared one alive.
    for (int i = 0; i < 2; ++i) {
        auto ctx = create_server_connection_context(config);
        ASSERT_TRUE(ctx.has_value()) << ctx.error().display();
        // Equal pointers prove that the context holds this very key object and not a copy. The
        // certificate is parsed from text, so it is compared by content: X509_cmp gives 0 for
        // equal, while X509_check_private_key gives 1 for a match.
        EXPECT_EQ(SSL_CTX_get0_privatekey(ctx->native_handle()), config.client_identity->key->key());
        X509* cert = SSL_CTX_get0_certificate(ctx->native_handle());
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(X509_cmp(cert, expected.get()), 0);
        EXPECT_EQ(X509_check_private_key(cert, config.client_identity->key->key()), 1);
    }

    // Replacing the identity drops the earlier decoded key, so the new text has to be decoded
    // again.
    config.client_identity = identity(pki_->client.cert_pem, encrypted_key_pem(pki_->client.key_pem));
    config.client_identity->key = ClientKey::decode(config.client_identity->private_key_pem);
    for (int i = 0; i < 2; ++i) {
        // The decoding is over before this capture opens, so both lines must come from creating
        // the context. The second pass shows that they are logged per context, not once per key.
        test_support::LogCapture logs;
        EXPECT_THAT(create_server_connection_context(config), IsError(ServerConnectionError::Kind::InvalidClientCert));
        EXPECT_TRUE(logs.contains(err, "Fail to read the pem file. Reason: pem file is encrypted"));
        EXPECT_TRUE(logs.contains(err, "Cert format conversion failed: Failed to load PEM formatted private key bytes."));
    }
}

}  // namespace server_connection_context_test
}  // namespace velmora::tls
