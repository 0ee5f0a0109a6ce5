#pragma once
// The client's private key, decoded once from its PEM text into one OpenSSL key that every
// TLS context presenting it shares, and the certificate presented with it.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "tls/openssl_ptr.hpp"
#include "tls/server_connection_error.hpp"
#include "tls/tls_settings.hpp"

namespace velmora::tls {

// Why a key text gave no key.
struct ClientKeyFailure {
    bool encrypted = false;  // a pass phrase was asked for; none is ever supplied
    std::string reasons;     // OpenSSL's error queue
};

// A decoded client key, or why there is none. Contexts take their own reference to the key
// (SSL_CTX_use_PrivateKey); OpenSSL wipes its numbers when the last reference goes.
class ClientKey {
    struct Private {};

public:
    // Decodes the first private key block of the PEM text with the one decoder its label
    // names (PKCS#8 or the key type's own structure). An encrypted key gives no key.
    [[nodiscard]] static std::shared_ptr<const ClientKey> decode(const SecretBytes& private_key_pem);

    explicit ClientKey(Private) {}

    // Null when the text gave no key; then failure() tells why.
    [[nodiscard]] EVP_PKEY* key() const noexcept { return key_.get(); }
    [[nodiscard]] const ClientKeyFailure& failure() const noexcept { return failure_; }

private:
    EvpPkeyPtr key_;
    ClientKeyFailure failure_;
};

// The key a context presents: the shared one when the identity carries it, else one decoded
// from its text now.
[[nodiscard]] std::shared_ptr<const ClientKey> client_key_of(const ClientIdentityPem& identity);

// The certificate presented with `key`: the first one of the PEM text, which must belong to
// the key. An encrypted key logs "Fail to read the pem file. Reason: pem file is encrypted".
[[nodiscard]] std::expected<X509Ptr, ClientIdentityError> client_certificate_for(std::string_view certificate_pem,
                                                                                 const ClientKey& key);

// Logs "Cert format conversion failed: {}" and gives InvalidClientCert.
[[nodiscard]] ServerConnectionError pkcs12_identity_or_invalid_client_cert(const ClientIdentityError& error);

}  // namespace velmora::tls
