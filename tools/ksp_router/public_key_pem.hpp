#pragma once
// A CNG public key blob (RSAPUBLICBLOB or ECCPUBLICBLOB for P-256, P-384, P-521) as a PEM
// SubjectPublicKeyInfo, built with OpenSSL.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace velmora::ksp_router {

// The PEM text, or why the blob is not one of the public blobs.
[[nodiscard]] std::expected<std::string, std::string> public_blob_to_pem(std::span<const std::uint8_t> blob);

}  // namespace velmora::ksp_router
