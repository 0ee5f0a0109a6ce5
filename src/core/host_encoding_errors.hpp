#pragma once
// Errors of the host-side key and signature conversions done with OpenSSL: EC points
// and keys, the ECDSA signature structure, DER and PKCS#8 encodings of private keys,
// Ed25519 keys, the PKCS#1 DigestInfo structure and the SP 800-108 parameters.
//
// Payloads: OpenSSL failures as an OpensslErrorStack; lower errors as inner errors
// (every wrapped error is the variant's source); lengths, widths, indices and curve
// ids as numbers; NIDs as Nid; attributes as Attribute.

#include <string>

#include "core/error_catalog.hpp"

namespace velmora::core {

// An OpenSSL object identifier. Texts name it by number; its debug form is
// Nid(0x19F).
struct Nid {
    int value = 0;

    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
};

}  // namespace velmora::core
