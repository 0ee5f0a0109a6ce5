#include "tls/server_connection_context.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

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
    static ClientIdentityPem identity(const std::string& cert, const std::string& key) { return {cert, secret(key)}; }

    static std::string encrypted_key_pem(const std::string& key_pem) {
        BioPtr in(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
        EvpPkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
        BioPtr out(BIO_new(BIO_s_mem()));
        const char pass[] = "secret-pass";
        PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_128_cbc(), pass, sizeof pass - 1, nullptr, nullptr);
        char* data = nullptr;
        const long len = BIO_get_mem_data(out.get(), &data);
        return std::string(data, static_cast<std::size_t>(len));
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
        test_support::LogCapture logs;
        ServerTlsConfig config;
        config.ca_certificates = c.cas;
        if (c.identity) config.client_identity = identity(c.identity->first, c.identity->second);
        auto ctx = create_server_connection_context(config);
        if (!c.error) {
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

TEST_F(ServerConnectionContext, Pkcs12IdentityHoldsKeyAndCertificate) {
    auto der = make_pkcs12_identity(pki_->client.cert_pem, secret(pki_->client.key_pem), "");
    ASSERT_TRUE(der.has_value()) << der.error().display();
    const unsigned char* p = der->data();
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der->size())));
    ASSERT_TRUE(p12);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ASSERT_EQ(PKCS12_parse(p12.get(), "", &key, &cert, nullptr), 1);
    EvpPkeyPtr key_owner(key);
    X509Ptr cert_owner(cert);
    EXPECT_EQ(X509_check_private_key(cert, key), 1);
    BioPtr in(BIO_new_mem_buf(pki_->client.cert_pem.data(), static_cast<int>(pki_->client.cert_pem.size())));
    X509Ptr expected(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(X509_cmp(cert, expected.get()), 0);
}

}  // namespace server_connection_context_test
}  // namespace velmora::tls
