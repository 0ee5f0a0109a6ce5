#pragma once
// A throw-away PKI made at test time: certificate authorities and the certificates they
// issue, as PEM texts. Nothing is written to disk; every run makes fresh keys.

#include <memory>
#include <string>
#include <vector>

namespace velmora::sim {

enum class KeyKind { EcP256, Rsa2048, Ed25519, Rsa1024 /* below what TLS peers should accept */ };
enum class SignDigest { Sha256, Sha1, Md5 };

struct CertSpec {
    std::string common_name;
    std::vector<std::string> dns_names;  // subjectAltName DNS entries
    bool is_ca = false;
    // extendedKeyUsage entries by OpenSSL short name ("clientAuth", "serverAuth");
    // empty: no such extension.
    std::vector<std::string> extended_key_usage;
    bool extended_key_usage_critical = false;
    long not_before_offset_s = -3600;  // from now
    long not_after_offset_s = 24 * 3600;
    KeyKind key = KeyKind::EcP256;
    SignDigest digest = SignDigest::Sha256;  // ignored for Ed25519 issuers
};

struct IssuedCert {
    std::string cert_pem;
    std::string key_pem;
};

class CertificateAuthority {
public:
    explicit CertificateAuthority(const std::string& common_name, KeyKind key = KeyKind::EcP256);
    ~CertificateAuthority();
    CertificateAuthority(CertificateAuthority&&) noexcept;
    CertificateAuthority& operator=(CertificateAuthority&&) noexcept;

    [[nodiscard]] const std::string& cert_pem() const;
    [[nodiscard]] const std::string& key_pem() const;
    [[nodiscard]] IssuedCert issue(const CertSpec& spec) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A self-signed certificate (e.g. to see a weak signature digest refused).
[[nodiscard]] IssuedCert self_signed(const CertSpec& spec);

// The usual cast: one CA with the HSM server certificate (name "Velmora") and a client
// certificate, and a second, unrelated CA with its own client and server certificates.
struct TestPki {
    CertificateAuthority ca{"Velmora Test CA"};
    IssuedCert server;
    IssuedCert client;
    CertificateAuthority other_ca{"Unrelated Test CA"};
    IssuedCert other_client;
    IssuedCert other_server;  // name "Velmora", issued by other_ca

    [[nodiscard]] static TestPki generate();
};

}  // namespace velmora::sim
