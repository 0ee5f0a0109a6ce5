#include "tls/certificate_checks.hpp"

#include <gtest/gtest.h>

#include "sim/test_pki.hpp"

namespace velmora::tls {
namespace certificate_checks_test {

using sim::CertSpec;
using sim::KeyKind;
using sim::SignDigest;
using Kind = CertificateError::Kind;

class CertificateChecks : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca_ = new sim::CertificateAuthority("Checks CA"); }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    static std::string issue(CertSpec spec) {
        if (spec.common_name.empty()) spec.common_name = "leaf";
        return ca_->issue(spec).cert_pem;
    }
    static std::string valid() { return issue({}); }
    static std::string expired() {
        CertSpec s;
        s.not_before_offset_s = -7200;
        s.not_after_offset_s = -60;
        return issue(s);
    }
    static sim::CertificateAuthority* ca_;
};
sim::CertificateAuthority* CertificateChecks::ca_ = nullptr;

TEST_F(CertificateChecks, ValidityOfBundles) {
    const std::string malformed = "-----BEGIN CERTIFICATE-----\nTUlJQ\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* name;
        std::string pem;
        std::optional<Kind> error;
        std::size_t count_or_index;
    };
    const std::vector<Case> cases = {
        {"one valid", valid(), std::nullopt, 1},
        {"three valid", valid() + valid() + valid(), std::nullopt, 3},
        {"expired third", valid() + valid() + expired(), Kind::CertificateExpired, 2},
        {"first expired wins", expired() + valid() + expired(), Kind::CertificateExpired, 0},
        {"empty text", "", Kind::NoCertificatesFound, 0},
        {"no PEM block", "just some words\n", Kind::NoCertificatesFound, 0},
        {"only a key block", ca_->key_pem(), Kind::NoCertificatesFound, 0},
        {"malformed block", malformed, Kind::CertificateParsing, 0},
        {"valid then malformed", valid() + malformed, Kind::CertificateParsing, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = check_certificates_valid(c.pem);
        if (!c.error) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(result->size(), c.count_or_index);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), *c.error);
            if (*c.error == Kind::CertificateExpired) {
                EXPECT_EQ(result.error().index(), c.count_or_index);
                EXPECT_EQ(result.error().display(),
                          "Expected valid certificate. Found expired certificate at index: " +
                              std::to_string(c.count_or_index));
            }
            if (*c.error == Kind::CertificateParsing) {
                EXPECT_FALSE(result.error().queue().empty()) << "the OpenSSL reasons travel with the error";
            }
        }
    }
}

TEST_F(CertificateChecks, SignatureDigests) {
    auto signed_with = [](KeyKind key, SignDigest digest) {
        CertSpec s;
        s.common_name = "self";
        s.key = key;
        s.digest = digest;
        return sim::self_signed(s).cert_pem;
    };
    struct Case {
        const char* name;
        std::string pem;
        std::optional<std::size_t> refused_index;
    };
    const std::vector<Case> cases = {
        {"ecdsa-with-SHA256", signed_with(KeyKind::EcP256, SignDigest::Sha256), std::nullopt},
        {"sha256WithRSAEncryption", signed_with(KeyKind::Rsa2048, SignDigest::Sha256), std::nullopt},
        {"Ed25519 (no separate digest)", signed_with(KeyKind::Ed25519, SignDigest::Sha256), std::nullopt},
        {"sha1WithRSAEncryption", signed_with(KeyKind::Rsa2048, SignDigest::Sha1), 0},
        {"md5WithRSAEncryption", signed_with(KeyKind::Rsa2048, SignDigest::Md5), 0},
        {"ecdsa-with-SHA1 second", valid() + signed_with(KeyKind::EcP256, SignDigest::Sha1), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto certs = check_certificates_valid(c.pem);
        ASSERT_TRUE(certs.has_value()) << certs.error().display();
        auto result = check_certificate_signature_algorithms(*certs);
        if (!c.refused_index) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), Kind::UnsupportedSignatureAlgorithm);
            EXPECT_EQ(result.error().index(), *c.refused_index);
        }
    }
}

TEST_F(CertificateChecks, ClientCertificateUsage) {
    auto with_eku = [](std::vector<std::string> eku, bool critical) {
        CertSpec s;
        s.extended_key_usage = std::move(eku);
        s.extended_key_usage_critical = critical;
        return issue(s);
    };
    struct Case {
        const char* name;
        std::string pem;
        bool tls_client;
        bool critical;
        bool all_bits;
    };
    const std::vector<Case> cases = {
        {"no extension", with_eku({}, false), true, false, true},
        {"clientAuth", with_eku({"clientAuth"}, false), true, false, false},
        {"critical serverAuth only", with_eku({"serverAuth"}, true), false, true, false},
        {"critical clientAuth, serverAuth", with_eku({"clientAuth", "serverAuth"}, true), true, true, false},
        // Only the first certificate of the bundle counts.
        {"first of two", with_eku({"serverAuth"}, false) + with_eku({"clientAuth"}, false), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto usage = client_certificate_usage(c.pem);
        ASSERT_TRUE(usage.has_value()) << usage.error().display();
        EXPECT_EQ(usage->allows_tls_client(), c.tls_client);
        EXPECT_EQ(usage->extension_critical, c.critical);
        EXPECT_EQ(usage->extended_key_usage == UINT32_MAX, c.all_bits);
    }
    EXPECT_EQ(client_certificate_usage("").error().kind(), Kind::NoCertificatesFound);
}

}  // namespace certificate_checks_test
}  // namespace velmora::tls
