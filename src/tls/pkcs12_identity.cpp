/*
 * Turns a client's PEM key and certificate into a password-protected PKCS#12 archive in DER form.
 * Key, certificate, archive and output buffer are made in that order, each held by an owning type,
 * and the first failure returns its own error kind. The thread's OpenSSL error queue runs through
 * all of it: emptied at the start, cleared after a failed PEM load, and drained into the error
 * text when an OpenSSL archive step fails.
 */
#include "tls/pkcs12_identity.hpp"

#include <climits>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "platform/log.hpp"
#include "tls/openssl_error_queue.hpp"
#include "tls/openssl_ptr.hpp"

namespace velmora::tls {

namespace {

constexpr std::string_view kCertificateFormattingTarget = "velmora_provider_common::server_connection::certificate_formatting";

// Called by OpenSSL only for an encrypted PEM: no pass phrase is supplied, so the load fails.
int refuse_pass_phrase(char*, int, int, void*) {
    platform::log(platform::LogLevel::err, kCertificateFormattingTarget, "Fail to read the pem file. Reason: pem file is encrypted");
    return -1;
}

// OpenSSL takes the length as an int and reads a negative one as "measure up to the NUL", so
// larger sizes are refused. The BIO reads the caller's bytes in place, so they must outlive it.
BioPtr memory_bio(const void* data, std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) return nullptr;
    return BioPtr(BIO_new_mem_buf(data, static_cast<int>(size)));
}

}  // namespace

std::expected<SecretBytes, ClientIdentityError> make_pkcs12_identity(std::string_view certificate_pem,
                                                                     const SecretBytes& private_key_pem,
                                                                     std::string_view password) {
    using Kind = ClientIdentityError::Kind;
    ERR_clear_error();

    EvpPkeyPtr key;
    if (BioPtr bio = memory_bio(private_key_pem.data(), private_key_pem.size())) {
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_pass_phrase, nullptr));
    }
    if (!key) {
        ERR_clear_error();
        return std::unexpected(ClientIdentityError(Kind::PrivateKeyLoad));
    }

    X509Ptr cert;
    if (BioPtr bio = memory_bio(certificate_pem.data(), certificate_pem.size())) {
        cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    }
    if (!cert) {
        ERR_clear_error();
        return std::unexpected(ClientIdentityError(Kind::CertificateLoad));
    }

    // PKCS12_create needs a NUL-terminated string, which a string_view does not promise.
    const std::string pass(password);
    // This also fails when the key does not match the certificate. The zeros leave algorithms and
    // iteration counts to OpenSSL's defaults.
    Pkcs12Ptr p12(PKCS12_create(pass.c_str(), "", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0));
    if (!p12) return std::unexpected(ClientIdentityError(Kind::Pkcs12Creation, OpensslErrorQueue::drain().display()));

    // With no output pointer this only measures the encoding.
    const int len = i2d_PKCS12(p12.get(), nullptr);
    if (len <= 0) {
        return std::unexpected(ClientIdentityError(Kind::Pkcs12Serialization, OpensslErrorQueue::drain().display()));
    }
    SecretBytes der = SecretBytes::with_capacity(static_cast<std::size_t>(len));
    if (!der.resize(static_cast<std::size_t>(len))) {
        return std::unexpected(ClientIdentityError(Kind::Pkcs12Serialization, secret_alloc::CapacityOverflow{}.display()));
    }
    // i2d_PKCS12 advances the pointer it is given, so it gets a copy and der keeps its start.
    unsigned char* out = der.data();
    if (i2d_PKCS12(p12.get(), &out) != len) {
        return std::unexpected(ClientIdentityError(Kind::Pkcs12Serialization, OpensslErrorQueue::drain().display()));
    }
    return der;
}

// The detail goes to the log only; the returned kind carries no text.
ServerConnectionError pkcs12_identity_or_invalid_client_cert(const ClientIdentityError& error) {
    platform::log(platform::LogLevel::err, kCertificateFormattingTarget, "Cert format conversion failed: {}", error.display());
    return ServerConnectionError(ServerConnectionError::Kind::InvalidClientCert);
}

}  // namespace velmora::tls
