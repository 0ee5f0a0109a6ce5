#pragma once
// OpenSSL's own digest of each mechanism and hash: what the digest and signing tests
// compare against.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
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

inline const EVP_MD* md_of(core::HashAlgorithm h) {
    switch (h) {
        case core::HashAlgorithm::Sha1: return EVP_sha1();
        case core::HashAlgorithm::Sha224: return EVP_sha224();
        case core::HashAlgorithm::Sha256: return EVP_sha256();
        case core::HashAlgorithm::Sha384: return EVP_sha384();
        case core::HashAlgorithm::Sha512: return EVP_sha512();
    }
    return nullptr;
}

// OpenSSL's digest of `message` under the hash.
inline std::vector<std::uint8_t> evp_digest(core::HashAlgorithm hash, const std::vector<std::uint8_t>& message) {
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), out.data(), &length, md_of(hash), nullptr), 1);
    out.resize(length);
    return out;
}

}  // namespace velmora::session::testing_reference
