#pragma once
// OpenSSL's own digest of each mechanism: what the digest tests compare against.

#include <openssl/evp.h>

#include "core/value_types.hpp"

namespace velmora::session::testing_reference {

inline const EVP_MD* md_of(core::DigestMechanism m) {
    switch (m) {
        case core::DigestMechanism::DigestSha1: return EVP_sha1();
        case core::DigestMechanism::DigestSha224: return EVP_sha224();
        case core::DigestMechanism::DigestSha256: return EVP_sha256();
        case core::DigestMechanism::DigestSha384: return EVP_sha384();
        case core::DigestMechanism::DigestSha512: return EVP_sha512();
    }
    return nullptr;
}

}  // namespace velmora::session::testing_reference
