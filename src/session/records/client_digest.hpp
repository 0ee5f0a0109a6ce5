#pragma once
// A digest computed in the provider rather than on an HSM (multi-part digests, the
// hash step of signing with a digest, key derivation). The running state is OpenSSL's
// EVP_MD_CTX; copying a context copies that state, so a caller can finish a copy and
// keep hashing the original.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <openssl/types.h>

#include "core/value_types.hpp"

namespace velmora::session {

// Length of the digest of `mechanism`: 20, 28, 32, 48 or 64 bytes.
[[nodiscard]] std::size_t client_digest_length(core::DigestMechanism mechanism) noexcept;

class ClientDigestContext {  // over EVP_MD_CTX; copyable (EVP_MD_CTX_copy_ex)
public:
    [[nodiscard]] static ClientDigestContext create(core::DigestMechanism mechanism);
    void update(std::span<const std::uint8_t> data);
    [[nodiscard]] core::DigestMechanism mechanism() const noexcept;

    // False only when OpenSSL could not set up or continue the state (out of memory);
    // such a context ignores updates and finishes to an empty result.
    [[nodiscard]] bool valid() const noexcept { return ctx_ != nullptr; }

    ClientDigestContext(const ClientDigestContext& other);
    ClientDigestContext& operator=(const ClientDigestContext& other);
    ClientDigestContext(ClientDigestContext&& other) noexcept;
    ClientDigestContext& operator=(ClientDigestContext&& other) noexcept;
    ~ClientDigestContext();

private:
    friend std::vector<std::uint8_t> client_digest_finalize(ClientDigestContext context);
    ClientDigestContext(core::DigestMechanism mechanism, EVP_MD_CTX* ctx) noexcept : mechanism_(mechanism), ctx_(ctx) {}
    void reset() noexcept;

    core::DigestMechanism mechanism_;
    EVP_MD_CTX* ctx_ = nullptr;  // owned
};

// The digest of everything the context was given (20/28/32/48/64 bytes); empty only for
// a context that is not valid().
[[nodiscard]] std::vector<std::uint8_t> client_digest_finalize(ClientDigestContext context);  // 20/28/32/48/64 bytes

}  // namespace velmora::session
