/*
 * Makes X.509 keys and certificates in memory with OpenSSL and hands them out as PEM text. Each
 * certificate goes through build, which fills in an X509, adds extensions and signs last, with the
 * issuer's key or, when none is given, its own. CertificateAuthority keeps its live key and
 * certificate so that issue can sign with them; issued certificates survive only as PEM. A failure
 * caught by check becomes a std::runtime_error, and the owning pointers free what was built so
 * far.
 */
#include "sim/test_pki.hpp"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velmora::sim {

namespace {

// OpenSSL objects must go back through their own free functions, so the unique_ptr aliases below
// carry these deleters.
struct KeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct CertFree { void operator()(X509* p) const { X509_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// A kind outside the enum matches no case, leaves raw null and so throws like a failed generation.
Key make_key(KeyKind kind) {
    EVP_PKEY* raw = nullptr;
    switch (kind) {
        case KeyKind::EcP256: raw = EVP_EC_gen("P-256"); break;
        case KeyKind::Rsa2048: raw = EVP_RSA_gen(2048); break;
        case KeyKind::Rsa1024: raw = EVP_RSA_gen(1024); break;
        case KeyKind::Ed25519: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    }
    check(raw != nullptr, "key generation");
    return Key(raw);
}

// BIO_get_mem_data yields a pointer into the BIO's own buffer, so the text is copied out before
// the caller's Bio frees it.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string cert_to_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    return bio_text(bio.get());
}

std::string key_to_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the private key unencrypted, so no passphrase is needed to load it.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    return bio_text(bio.get());
}

// Turns OpenSSL's config-style text into an extension. The flag only prepends "critical,":
// "clientAuth" becomes "critical,clientAuth". Values that already start with that prefix leave the
// flag false.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value, bool critical = false) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Some values are computed from the context: "hash" reads the subject's public key and "keyid"
    // the issuer's subject key identifier. Both must be set on those certificates before the call.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::string v;
    if (critical) v.append("critical,");
    v.append(value);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, v.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// The signer's key type decides, not the certified key's: an Ed25519 leaf under a P-256 authority
// is still signed with spec.digest.
const EVP_MD* digest_of(SignDigest d, EVP_PKEY* signer) {
    // Ed25519 hashes internally, and OpenSSL refuses to sign with it when a separate digest is
    // named.
    if (EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519) return nullptr;
    switch (d) {
        case SignDigest::Sha256: return EVP_sha256();
        case SignDigest::Sha1: return EVP_sha1();
        case SignDigest::Md5: return EVP_md5();
    }
    return EVP_sha256();
}

// Builds and signs a certificate for `key`; self-signed when issuer is null.
Cert build(const CertSpec& spec, EVP_PKEY* key, X509* issuer_cert, EVP_PKEY* issuer_key) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial within 127 bits, so its DER form needs no extra
    // leading zero byte and stays at 16 bytes or fewer.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Both offsets are seconds added to the current time; a negative not_after_offset_s therefore
    // gives an already expired certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before_offset_s);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after_offset_s);
    X509_set_pubkey(cert.get(), key);
    // This is the certificate's own name object, so the entry is added in place. It has to come
    // before the issuer name is set, because a self-signed certificate copies its subject from
    // here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.common_name.c_str()),
                               -1, -1, 0);
    X509* issuer = issuer_cert != nullptr ? issuer_cert : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));

    if (spec.is_ca) {
        add_ext(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    }
    // Every certificate gets this identifier, authorities included; the "keyid:always" below fails
    // when the issuer has none.
    add_ext(cert.get(), issuer, NID_subject_key_identifier, "hash");
    if (issuer_cert != nullptr) add_ext(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
    // Names are joined into one value: {"a", "b"} becomes "DNS:a,DNS:b". An empty list leaves the
    // extension out.
    if (!spec.dns_names.empty()) {
        std::string san;
        for (const auto& n : spec.dns_names) {
            if (!san.empty()) san.push_back(',');
            san.append("DNS:").append(n);
        }
        add_ext(cert.get(), issuer, NID_subject_alt_name, san);
    }
    if (!spec.extended_key_usage.empty()) {
        std::string eku;
        for (const auto& u : spec.extended_key_usage) {
            if (!eku.empty()) eku.push_back(',');
            eku.append(u);
        }
        add_ext(cert.get(), issuer, NID_ext_key_usage, eku, spec.extended_key_usage_critical);
    }
    EVP_PKEY* signer = issuer_key != nullptr ? issuer_key : key;
    // The signature covers all fields and extensions, so nothing may change after this. X509_sign
    // returns the signature's size, hence the test for more than zero.
    check(X509_sign(cert.get(), signer, digest_of(spec.digest, signer)) > 0, "X509_sign");
    return cert;
}

}  // namespace

// The PEM texts are made once in the constructor, so the accessors can return references. Those
// stay valid when the authority is moved, as the Impl itself stays where it is on the heap.
struct CertificateAuthority::Impl {
    Key key;
    Cert cert;
    std::string cert_pem;
    std::string key_pem;
};

CertificateAuthority::CertificateAuthority(const std::string& common_name, KeyKind key_kind) : impl_(std::make_unique<Impl>()) {
    impl_->key = make_key(key_kind);
    CertSpec spec;
    spec.common_name = common_name;
    spec.is_ca = true;
    // Seven days, against CertSpec's default of one, so the authority outlasts certificates issued
    // with default offsets.
    spec.not_after_offset_s = 7 * 24 * 3600;
    impl_->cert = build(spec, impl_->key.get(), nullptr, nullptr);
    impl_->cert_pem = cert_to_pem(impl_->cert.get());
    impl_->key_pem = key_to_pem(impl_->key.get());
}

// Defaulted here because destroying the unique_ptr needs the complete Impl. A moved-from authority
// has a null impl_ and may only be destroyed or assigned to.
CertificateAuthority::~CertificateAuthority() = default;
CertificateAuthority::CertificateAuthority(CertificateAuthority&&) noexcept = default;
CertificateAuthority& CertificateAuthority::operator=(CertificateAuthority&&) noexcept = default;

const std::string& CertificateAuthority::cert_pem() const { return impl_->cert_pem; }
const std::string& CertificateAuthority::key_pem() const { return impl_->key_pem; }

// Makes a fresh key for each call and leaves the authority unchanged, so the same spec can be
// issued repeatedly. The spec's is_ca is honoured too.
IssuedCert CertificateAuthority::issue(const CertSpec& spec) const {
    Key key = make_key(spec.key);
    Cert cert = build(spec, key.get(), impl_->cert.get(), impl_->key.get());
    return IssuedCert{cert_to_pem(cert.get()), key_to_pem(key.get())};
}

IssuedCert self_signed(const CertSpec& spec) {
    Key key = make_key(spec.key);
    Cert cert = build(spec, key.get(), nullptr, nullptr);
    return IssuedCert{cert_to_pem(cert.get()), key_to_pem(key.get())};
}

// Both authorities already exist through TestPki's member initialisers. Issuing one spec from each
// gives certificates with equal names and usages but different keys and issuers, so only the chain
// of trust tells them apart.
TestPki TestPki::generate() {
    TestPki pki;
    CertSpec server;
    server.common_name = "Velmora";
    server.dns_names = {"Velmora"};
    server.extended_key_usage = {"serverAuth"};
    pki.server = pki.ca.issue(server);
    pki.other_server = pki.other_ca.issue(server);

    CertSpec client;
    client.common_name = "velmora-test-client";
    client.extended_key_usage = {"clientAuth"};
    pki.client = pki.ca.issue(client);
    pki.other_client = pki.other_ca.issue(client);
    return pki;
}

}  // namespace velmora::sim
