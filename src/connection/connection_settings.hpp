#pragma once
// The TLS material of one cluster, as read from the files its configuration names, and
// the set of it that one bring-up of an HSM connection works with.

#include <optional>
#include <string>
#include <vector>

#include "secret_alloc/secret_vec.hpp"

namespace velmora::connection {

using ByteBuffer = std::vector<std::uint8_t>;

// A certificate file's content and its private key file's content, exactly as read.
struct CertificateAndKey {
    ByteBuffer certificate;
    secret_alloc::SecretVec private_key;
};

// One cluster's TLS files; every server of the cluster uses the same.
struct TlsFileOptions {
    // PEM file the end-to-end session trusts; only its path is kept.
    std::string hsm_ca_file;
    // One buffer per entry of the configured CA directory, in listing order.
    std::optional<std::vector<ByteBuffer>> ca_certificates;
    // Client credential of the TLS connection to the HSM.
    std::optional<CertificateAndKey> client_cert_and_key;
    // Client credential of the end-to-end session.
    std::optional<CertificateAndKey> hsm_tls_client_cert_and_key;
    bool disable_basic_constraints_validation = false;
    bool disable_ca_key_size_validation = false;
};

}  // namespace velmora::connection
