/*
 * Reads certificates from PEM text with OpenSSL and judges them by validity period, signature
 * algorithm and key usage. The functions that take PEM text share one parser, while the signature
 * check works on certificates already parsed. Failures come back as values holding either the
 * position of the offending certificate or the OpenSSL errors drained from the thread's queue.
 * Since that queue also tells the parser where a bundle ends, it is cleared at the points where
 * leftover entries could mislead a later reader.
 */
#include "tls/certificate_checks.hpp"

#include <climits>
#include <memory>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "utils/format.hpp"

namespace velmora::tls {

// The index shown is the certificate's zero-based position in the checked list, so the first one
// is index 0.
std::string CertificateError::display() const {
    switch (kind_) {
        case Kind::CertificateParsing:
            return fmt::format("Failed to parse the provided certificate object. Reason: {}", queue_.display());
        case Kind::NoCertificatesFound:
            return "No valid certificates found in the provided object.";
        case Kind::OpensslInternal:
            return fmt::format("{}. Reason: {}", text_, queue_.display());
        case Kind::CertificateExpired:
            return fmt::format("Expected valid certificate. Found expired certificate at index: {}", index_);
        case Kind::UnsupportedSignatureAlgorithm:
            return fmt::format("Certificate at index: {} uses unsupported signing algorithm", index_);
        case Kind::Message:
            return text_;
        case Kind::CertificateNotYetValid:
            return fmt::format("Expected valid certificate. Found certificate not yet valid at index: {}", index_);
    }
    return {};
}

std::string CertificateError::debug() const {
    switch (kind_) {
        case Kind::CertificateParsing:
            return utils::DebugTuple("CertificateParsing").field_raw(queue_.debug()).finish();
        case Kind::NoCertificatesFound:
            return "NoCertificatesFound";
        case Kind::OpensslInternal:
            return utils::DebugTuple("OpensslInternal").field(text_).field_raw(queue_.debug()).finish();
        case Kind::CertificateExpired:
            return utils::debug_variant("CertificateExpired", index_);
        case Kind::UnsupportedSignatureAlgorithm:
            return utils::debug_variant("UnsupportedSignatureAlgorithm", index_);
        case Kind::Message:
            return utils::debug_variant("Message", text_);
        case Kind::CertificateNotYetValid:
            return utils::debug_variant("CertificateNotYetValid", index_);
    }
    return {};
}

// Collects certificates in the order of the text until no further block is found. One unreadable
// certificate fails the whole call, while text without any certificate block gives an empty list,
// which callers must test for themselves.
std::expected<std::vector<X509Ptr>, CertificateError> parse_pem_certificates(std::string_view pem) {
    // The end of the bundle is recognised from the newest queue entry, so entries of earlier calls
    // must go first.
    ERR_clear_error();
    // The BIO takes its length as an int, and a negative length would make it look for a
    // terminating zero, which a string_view need not have.
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(CertificateError::certificate_parsing(OpensslErrorQueue::drain()));
    }
    // The BIO reads the caller's text in place, without a copy.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return std::unexpected(CertificateError::certificate_parsing(OpensslErrorQueue::drain()));

    std::vector<X509Ptr> certs;
    for (;;) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (cert) {
            certs.push_back(std::move(cert));
            continue;
        }
        // A null result means either the end of the text or a broken block; only the error's
        // library and reason tell them apart.
        const unsigned long last = ERR_peek_last_error();
        if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
            // No further certificate block: the end of the bundle.
            ERR_clear_error();
            break;
        }
        return std::unexpected(CertificateError::certificate_parsing(OpensslErrorQueue::drain()));
    }
    return certs;
}

// Stops at the first certificate outside its validity period and otherwise hands back the parsed
// list. For one certificate, expiry is tested before the start date.
std::expected<std::vector<X509Ptr>, CertificateError> check_certificates_valid(std::string_view pem) {
    auto certs = parse_pem_certificates(pem);
    if (!certs) return std::unexpected(std::move(certs.error()));
    if (certs->empty()) return std::unexpected(CertificateError::no_certificates_found());

    // Taken once, so that the whole list is judged against the same moment.
    Asn1TimePtr now(X509_gmtime_adj(nullptr, 0));
    if (!now) {
        return std::unexpected(CertificateError::openssl_internal("Failed to convert current time to Asn1Time format",
                                                                  OpensslErrorQueue::drain()));
    }
    for (std::size_t i = 0; i < certs->size(); ++i) {
        // days and seconds share one sign: negative means `to` lies before `from`.
        int days = 0;
        int seconds = 0;
        // Measured from now to the end date. A certificate that ended 90 seconds ago gives 0 days
        // and -90 seconds, which is why both values are tested; one ending this very second still
        // passes.
        if (ASN1_TIME_diff(&days, &seconds, now.get(), X509_get0_notAfter((*certs)[i].get())) != 1) {
            return std::unexpected(CertificateError::openssl_internal(
                "Failed to compare Asn1Time from certificate with current time.", OpensslErrorQueue::drain()));
        }
        if (days < 0 || seconds < 0) return std::unexpected(CertificateError::certificate_expired(i));
        // The operands are swapped here, from the start date to now, so a certificate that starts
        // in two days gives -2 days.
        if (ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore((*certs)[i].get()), now.get()) != 1) {
            return std::unexpected(CertificateError::openssl_internal(
                "Failed to compare Asn1Time from certificate with current time.", OpensslErrorQueue::drain()));
        }
        if (days < 0 || seconds < 0) return std::unexpected(CertificateError::certificate_not_yet_valid(i));
    }
    return certs;
}

namespace {

// An algorithm without a known identifier counts as not SHA-2.
bool is_sha2(const X509_ALGOR* alg) {
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    switch (obj != nullptr ? OBJ_obj2nid(obj) : NID_undef) {
        case NID_sha224:
        case NID_sha256:
        case NID_sha384:
        case NID_sha512:
        case NID_sha512_224:
        case NID_sha512_256: return true;
        default: return false;
    }
}

// RSA-PSS names its hash and its mask hash in its parameters; an absent one means SHA-1.
bool pss_hashes_are_sha2(const X509_ALGOR* alg) {
    int type = V_ASN1_UNDEF;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, alg);
    // Without a parameter sequence both hashes would take their SHA-1 defaults, so the answer is
    // no.
    if (type != V_ASN1_SEQUENCE || value == nullptr) return false;
    const auto* seq = static_cast<const ASN1_STRING*>(value);
    // Decoding advances the pointer it is given, so it works on this local one and leaves the
    // certificate's string alone.
    const unsigned char* p = ASN1_STRING_get0_data(seq);
    std::unique_ptr<RSA_PSS_PARAMS, decltype(&RSA_PSS_PARAMS_free)> params(
        d2i_RSA_PSS_PARAMS(nullptr, &p, ASN1_STRING_length(seq)), RSA_PSS_PARAMS_free);
    if (!params || params->hashAlgorithm == nullptr || !is_sha2(params->hashAlgorithm) ||
        params->maskGenAlgorithm == nullptr) {
        // A failed decode leaves entries in the thread's queue that a later drain would report as
        // its own.
        ERR_clear_error();
        return false;
    }
    const ASN1_OBJECT* mgf = nullptr;
    X509_ALGOR_get0(&mgf, &type, &value, params->maskGenAlgorithm);
    // The mask function's parameter is itself an encoded algorithm identifier naming the hash,
    // hence the second decode below.
    if (OBJ_obj2nid(mgf) != NID_mgf1 || type != V_ASN1_SEQUENCE || value == nullptr) return false;
    const auto* mgf_seq = static_cast<const ASN1_STRING*>(value);
    p = ASN1_STRING_get0_data(mgf_seq);
    std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> mask_hash(
        d2i_X509_ALGOR(nullptr, &p, ASN1_STRING_length(mgf_seq)), X509_ALGOR_free);
    if (!mask_hash) {
        ERR_clear_error();
        return false;
    }
    // The two hashes need not match: SHA-256 with a SHA-384 mask hash passes.
    return is_sha2(mask_hash.get());
}

}  // namespace

// Reports the first certificate whose algorithm is refused; an empty list passes. Self-signed
// certificates in the list are held to the same rule.
std::expected<void, CertificateError> check_certificate_signature_algorithms(const std::vector<X509Ptr>& certificates) {
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        const X509_ALGOR* alg = nullptr;
        // The algorithm is borrowed from the certificate and must not be freed.
        X509_get0_signature(nullptr, &alg, certificates[i].get());
        const ASN1_OBJECT* obj = nullptr;
        if (alg != nullptr) X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
        const int sig_nid = obj != nullptr ? OBJ_obj2nid(obj) : NID_undef;
        int digest_nid = NID_undef;
        int pkey_nid = NID_undef;
        // Splits the signature algorithm into digest and key type: sha1WithRSAEncryption yields
        // SHA-1 and is refused, sha256WithRSAEncryption passes. RSA-PSS yields no digest here, so
        // the digest comparisons cannot catch a weak one and its parameters are decoded instead.
        if (sig_nid == NID_undef || OBJ_find_sigid_algs(sig_nid, &digest_nid, &pkey_nid) != 1 ||
            digest_nid == NID_md2 || digest_nid == NID_md4 || digest_nid == NID_md5 || digest_nid == NID_sha1 ||
            (sig_nid == NID_rsassaPss && !pss_hashes_are_sha2(alg))) {
            return std::unexpected(CertificateError::unsupported_signature_algorithm(i));
        }
    }
    return {};
}

// Describes the first certificate of the text only, though the ones after it must still parse.
// Dates and signature algorithms are not looked at.
std::expected<ClientCertificateUsage, CertificateError> client_certificate_usage(std::string_view pem) {
    auto certs = parse_pem_certificates(pem);
    if (!certs) return std::unexpected(std::move(certs.error()));
    if (certs->empty()) return std::unexpected(CertificateError::no_certificates_found());

    X509* first = certs->front().get();
    ClientCertificateUsage usage;
    // The search starts before the first extension; a negative index means the extension is
    // absent, and extension_critical then keeps its initial value.
    const int index = X509_get_ext_by_NID(first, NID_ext_key_usage, -1);
    if (index >= 0) {
        const int critical = X509_EXTENSION_get_critical(X509_get_ext(first, index));
        if (critical != 0 && critical != 1) {
            return std::unexpected(CertificateError::message("Failed to get extension critical"));
        }
        usage.extension_critical = critical == 1;
    }
    // OpenSSL returns the usages as bit flags, and UINT32_MAX when the extension is absent, so no
    // restriction differs from an empty set of usages.
    usage.extended_key_usage = X509_get_extended_key_usage(first);
    return usage;
}

}  // namespace velmora::tls
