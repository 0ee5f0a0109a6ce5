#pragma once
// PEM client certificate and private key to the PKCS#12 archive the TLS connector
// takes as its client identity.

#include <expected>
#include <string_view>

#include "secret_alloc/secret_vec.hpp"
#include "tls/server_connection_error.hpp"

namespace velmora::tls {

// Private key material (PEM text, PKCS#12 archive) stays in locked, wiped memory.
using SecretBytes = secret_alloc::SecretVec;

// The archive holds the key and the certificate (the first one of the PEM text),
// protected by `password`. An encrypted key PEM is refused (no pass phrase is asked for).
[[nodiscard]] std::expected<SecretBytes, ClientIdentityError> make_pkcs12_identity(std::string_view certificate_pem,
                                                                                   const SecretBytes& private_key_pem,
                                                                                   std::string_view password);

// Logs "Cert format conversion failed: {}" and gives InvalidClientCert.
[[nodiscard]] ServerConnectionError pkcs12_identity_or_invalid_client_cert(const ClientIdentityError& error);

}  // namespace velmora::tls
