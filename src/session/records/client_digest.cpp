/*
 * Computes SHA-1 and SHA-2 digests in the host process through OpenSSL's EVP interface. A context
 * is created for one mechanism, fed by any number of updates and consumed by
 * client_digest_finalize. OpenSSL failures throw nothing: they leave a null state pointer, which
 * later updates ignore and finalizing turns into an empty result.
 */
#include "session/records/client_digest.hpp"

#include <utility>

#include <openssl/evp.h>

namespace velmora::session {

namespace {

// The descriptors are OpenSSL's own constants and must not be freed. A value that matches no case
// gets SHA-256, so the result is not null.
const EVP_MD* client_digest_md(core::DigestMechanism mechanism) noexcept {
    switch (mechanism) {
        case core::DigestMechanism::DigestSha1: return EVP_sha1();
        case core::DigestMechanism::DigestSha224: return EVP_sha224();
        case core::DigestMechanism::DigestSha256: return EVP_sha256();
        case core::DigestMechanism::DigestSha384: return EVP_sha384();
        case core::DigestMechanism::DigestSha512: return EVP_sha512();
    }
    return EVP_sha256();
}

// A copy of `from`'s state, or null when OpenSSL cannot make one.
EVP_MD_CTX* client_digest_copy(const EVP_MD_CTX* from) noexcept {
    if (from == nullptr) return nullptr;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx != nullptr && EVP_MD_CTX_copy_ex(ctx, from) != 1) {
        EVP_MD_CTX_free(ctx);
        ctx = nullptr;
    }
    return ctx;
}

}  // namespace

std::size_t client_digest_length(core::DigestMechanism mechanism) noexcept {
    return static_cast<std::size_t>(EVP_MD_get_size(client_digest_md(mechanism)));
}

ClientDigestContext ClientDigestContext::create(core::DigestMechanism mechanism) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // A failed setup still returns a context, so callers learn of it from valid().
    if (ctx != nullptr && EVP_DigestInit_ex(ctx, client_digest_md(mechanism), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        ctx = nullptr;
    }
    return ClientDigestContext(mechanism, ctx);
}

void ClientDigestContext::update(std::span<const std::uint8_t> data) {
    if (ctx_ == nullptr || data.empty()) return;
    // A failed update drops the state, so that a digest missing some of the input can't be taken
    // for a complete one.
    if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) reset();
}

core::DigestMechanism ClientDigestContext::mechanism() const noexcept { return mechanism_; }

ClientDigestContext::ClientDigestContext(const ClientDigestContext& other)
    : mechanism_(other.mechanism_), ctx_(client_digest_copy(other.ctx_)) {}

ClientDigestContext& ClientDigestContext::operator=(const ClientDigestContext& other) {
    if (this != &other) {
        // The copy is made before the old state is freed. If copying fails, this context ends up
        // not valid() and does not keep its former state.
        EVP_MD_CTX* copy = client_digest_copy(other.ctx_);
        reset();
        mechanism_ = other.mechanism_;
        ctx_ = copy;
    }
    return *this;
}

ClientDigestContext::ClientDigestContext(ClientDigestContext&& other) noexcept
    : mechanism_(other.mechanism_), ctx_(std::exchange(other.ctx_, nullptr)) {}

ClientDigestContext& ClientDigestContext::operator=(ClientDigestContext&& other) noexcept {
    if (this != &other) {
        reset();
        mechanism_ = other.mechanism_;
        // Emptying the source leaves one owner, so the state is freed once.
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

ClientDigestContext::~ClientDigestContext() { reset(); }

void ClientDigestContext::reset() noexcept {
    // EVP_MD_CTX_free clears the hash state before it releases it.
    EVP_MD_CTX_free(std::exchange(ctx_, nullptr));
}

// Taking the context by value decides what the caller keeps: a passed copy leaves the original
// running, a moved one is used up. The parameter's destructor frees the state on each return path.
std::vector<std::uint8_t> client_digest_finalize(ClientDigestContext context) {
    if (context.ctx_ == nullptr) return {};
    std::vector<std::uint8_t> out(client_digest_length(context.mechanism_));
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(context.ctx_, out.data(), &written) != 1) return {};
    out.resize(written);
    return out;
}

}  // namespace velmora::session
