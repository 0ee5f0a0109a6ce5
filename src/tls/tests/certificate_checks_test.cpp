/*
 * Checks what the TLS code accepts in PEM bundles: certificates within their validity period,
 * signature algorithms with acceptable digests, and the extended key usage of a client
 * certificate. Certificates are made at run time, by a CA the suite shares or self-signed where
 * the signature itself is the subject. The signature check works on the parsed list that the
 * validity check returns, so the bundles in its table must be in date to reach it. A certificate
 * that is out of date or refused is named by its zero-based position.
 */
#include "tls/certificate_checks.hpp"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "sim/test_pki.hpp"
#include "support/error_matchers.hpp"

namespace velmora::tls {
namespace certificate_checks_test {

using test_support::IsError;

// The BIO reads straight from `pem` without copying it, so the string must outlive the call. Only
// the first certificate of a bundle is parsed; the result is null if none can be read.
X509Ptr read_cert(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string write_cert(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    EXPECT_EQ(PEM_write_bio_X509(bio.get(), cert), 1);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO and have no terminating null, so they are copied by length
    // before `bio` is freed on return.
    return {data, static_cast<std::size_t>(len)};
}

// The certificate with its outer signature algorithm renamed; the signature bytes are
// left as they were, which the check never looks at.
std::string renamed(const std::string& pem, int signature_nid) {
    X509Ptr cert = read_cert(pem);
    const X509_ALGOR* alg = nullptr;
    // The pointer leads into `cert` itself, so casting away const and setting the algorithm edits
    // the certificate in place. The algorithm identifier inside the signed part keeps its old
    // name.
    X509_get0_signature(nullptr, &alg, cert.get());
    EXPECT_EQ(X509_ALGOR_set0(const_cast<X509_ALGOR*>(alg), OBJ_nid2obj(signature_nid), V_ASN1_NULL, nullptr), 1);
    return write_cert(cert.get());
}

// A self-signed RSA certificate signed again with RSA-PSS.
std::string pss_signed(const EVP_MD* md, const EVP_MD* mgf1) {
    // Generating an RSA key is slow, so one certificate and key serve every call. Each call parses
    // its own X509 from the PEM text, and the shared pair is not changed by the new signature.
    static const sim::IssuedCert issued = [] {
        sim::CertSpec spec;
        spec.common_name = "pss";
        spec.key = sim::KeyKind::Rsa2048;
        return sim::self_signed(spec);
    }();
    X509Ptr cert = read_cert(issued.cert_pem);
    BioPtr key_bio(BIO_new_mem_buf(issued.key_pem.data(), static_cast<int>(issued.key_pem.size())));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    // `pctx` is owned by `ctx` and must not be freed here. The padding has to be PSS before the
    // MGF1 digest is set, since OpenSSL refuses that setting under PKCS#1 v1.5 padding; left
    // unset, MGF1 would use `md`.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, mgf1), 1);
    // Signing also rewrites both algorithm identifiers from the settings in `ctx`. It returns the
    // signature's length, 256 for a 2048-bit key, hence the comparison with 0 and not 1.
    EXPECT_GT(X509_sign_ctx(cert.get(), ctx.get()), 0);
    return write_cert(cert.get());
}

using sim::CertSpec;
using sim::KeyKind;
using sim::SignDigest;
using Kind = CertificateError::Kind;

// One CA is created before the first test and deleted after the last. The helpers are static so
// that a lambda without captures, such as `with_eku`, can call `issue`.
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
    static std::string not_yet_valid() {
        CertSpec s;
        s.not_before_offset_s = 3600;
        s.not_after_offset_s = 7200;
        return issue(s);
    }
    static sim::CertificateAuthority* ca_;
};
sim::CertificateAuthority* CertificateChecks::ca_ = nullptr;

TEST_F(CertificateChecks, ValidityOfBundles) {
    // The BEGIN and END markers are whole but the body is not, so this is a certificate block that
    // fails to parse, as opposed to text with no certificate block.
    const std::string malformed = "-----BEGIN CERTIFICATE-----\nTUlJQ\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* name;
        std::string pem;
        // Without an error the bundle must pass, and `count_or_index` is the number of
        // certificates; otherwise it is the position of the one at fault. In the
        // NoCertificatesFound and CertificateParsing rows its 0 is a filler that is not compared.
        std::optional<Kind> error;
        std::size_t count_or_index;
    };
    // Position decides, not the kind of fault: `not_yet_valid() + expired()` gives
    // CertificateNotYetValid at 0, and of two expired certificates at 0 and 2 the one at 0 is
    // reported. A valid certificate ahead of a malformed block does not rescue the bundle.
    const std::vector<Case> cases = {
        {"one valid", valid(), std::nullopt, 1},
        {"three valid", valid() + valid() + valid(), std::nullopt, 3},
        {"expired third", valid() + valid() + expired(), Kind::CertificateExpired, 2},
        {"first expired wins", expired() + valid() + expired(), Kind::CertificateExpired, 0},
        {"not yet valid second", valid() + not_yet_valid(), Kind::CertificateNotYetValid, 1},
        {"first out of its period wins", not_yet_valid() + expired(), Kind::CertificateNotYetValid, 0},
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
            ASSERT_THAT(result, IsError(*c.error));
            if (*c.error == Kind::CertificateExpired) {
                EXPECT_EQ(result.error().index(), c.count_or_index);
                EXPECT_EQ(result.error().display(),
                          "Expected valid certificate. Found expired certificate at index: " +
                              std::to_string(c.count_or_index));
            }
            if (*c.error == Kind::CertificateNotYetValid) {
                EXPECT_EQ(result.error().index(), c.count_or_index);
                EXPECT_EQ(result.error().display(),
                          "Expected valid certificate. Found certificate not yet valid at index: " +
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
    // An RSA-PSS identifier does not name its digests; they stand in its parameters, one for the
    // message and one for MGF1, and SHA-1 in either is refused. SHA-1 is the default there and is
    // left out of the encoding, so a missing field has to be read as SHA-1. The MD2 and MD4 rows
    // carry a SHA-256 signature under another name, which shows that the name decides.
    const std::vector<Case> cases = {
        {"ecdsa-with-SHA256", signed_with(KeyKind::EcP256, SignDigest::Sha256), std::nullopt},
        {"sha256WithRSAEncryption", signed_with(KeyKind::Rsa2048, SignDigest::Sha256), std::nullopt},
        {"Ed25519 (no separate digest)", signed_with(KeyKind::Ed25519, SignDigest::Sha256), std::nullopt},
        {"sha1WithRSAEncryption", signed_with(KeyKind::Rsa2048, SignDigest::Sha1), 0},
        {"md5WithRSAEncryption", signed_with(KeyKind::Rsa2048, SignDigest::Md5), 0},
        {"ecdsa-with-SHA1 second", valid() + signed_with(KeyKind::EcP256, SignDigest::Sha1), 1},
        {"md2WithRSAEncryption", renamed(signed_with(KeyKind::Rsa2048, SignDigest::Sha256), NID_md2WithRSAEncryption), 0},
        {"md4WithRSAEncryption", renamed(signed_with(KeyKind::Rsa2048, SignDigest::Sha256), NID_md4WithRSAEncryption), 0},
        {"RSA-PSS SHA-256, MGF1 SHA-256", pss_signed(EVP_sha256(), EVP_sha256()), std::nullopt},
        {"RSA-PSS SHA-512, MGF1 SHA-384", pss_signed(EVP_sha512(), EVP_sha384()), std::nullopt},
        {"RSA-PSS SHA-1 (hash left out)", pss_signed(EVP_sha1(), EVP_sha1()), 0},
        {"RSA-PSS SHA-256, MGF1 SHA-1", pss_signed(EVP_sha256(), EVP_sha1()), 0},
        {"RSA-PSS SHA-1, MGF1 SHA-256 second", valid() + pss_signed(EVP_sha1(), EVP_sha256()), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The validity check must let weak digests through, or the signature check would not get
        // to see these certificates.
        auto certs = check_certificates_valid(c.pem);
        ASSERT_TRUE(certs.has_value()) << certs.error().display();
        auto result = check_certificate_signature_algorithms(*certs);
        if (!c.refused_index) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_THAT(result, IsError(Kind::UnsupportedSignatureAlgorithm));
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
    // A missing extension restricts nothing: OpenSSL reports its usage bits as UINT32_MAX, and
    // client use is allowed. With the extension present, clientAuth must be listed, alone or
    // beside others; the critical flag is reported but does not change that answer.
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
    EXPECT_THAT(client_certificate_usage(""), IsError(Kind::NoCertificatesFound));
}

}  // namespace certificate_checks_test
}  // namespace velmora::tls
