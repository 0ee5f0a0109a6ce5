#pragma once
// An approver of quorum tokens for the tests against simulated HSMs: an RSA key whose
// public half the simulated HSMs know (as a user's registered quorum key) and whose
// signatures over token data OpenSSL makes; and an approval made of such signatures.

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "core/quorum_approval.hpp"
#include "marshaling/username.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/quorum/quorum_token_requests.hpp"
#include "sim/handlers_mgmt.hpp"

namespace velmora::integration::quorum_approver {

using Bytes = std::vector<std::uint8_t>;

// An approver: an RSA key registered with the HSMs, whose signatures OpenSSL makes.
class QuorumApprover {
public:
    explicit QuorumApprover(std::string name) : name_(std::move(name)), key_(EVP_RSA_gen(2048), EVP_PKEY_free) {
        if (!key_) throw std::runtime_error("EVP_RSA_gen");
    }
    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] sim::SimUser sim_user() const {
        sim::SimUser u;
        u.name = name_;
        u.type = 1;
        u.password = Bytes{'p', 'w'};
        u.quorum_modulus = param(OSSL_PKEY_PARAM_RSA_N);
        u.quorum_exponent = param(OSSL_PKEY_PARAM_RSA_E);
        return u;
    }
    // RSA PKCS#1 v1.5 with SHA-256 over the whole token data.
    [[nodiscard]] core::QuorumSignature sign(std::span<const std::uint8_t> token_data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        Bytes out(256);
        std::size_t len = out.size();
        if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
            EVP_DigestSign(md.get(), out.data(), &len, token_data.data(), token_data.size()) != 1 || len != 256) {
            throw std::runtime_error("signing");
        }
        return core::QuorumSignature{name_, core::UserRole(core::UserRoleKind::CryptoUser), secret_alloc::SecretVec::copy_of(out)};
    }

private:
    [[nodiscard]] Bytes param(const char* which) const {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key_.get(), which, &bn);
        Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
        BN_free(bn);
        return out;
    }
    std::string name_;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// The test's own copy of token data, and token data as the quorum operations take it.
inline Bytes bytes_of(const secret_alloc::SecretVec& secret) { return Bytes(secret.as_slice().begin(), secret.as_slice().end()); }
inline std::optional<secret_alloc::SecretVec> secret_of(std::span<const std::uint8_t> bytes) {
    return secret_alloc::SecretVec::copy_of(bytes);
}

// Signatures are move-only: they are moved in one by one.
template <class... Signatures>
core::QuorumApproval approval_of(std::span<const std::uint8_t> token_data, Signatures&&... signatures) {
    core::QuorumApproval out{secret_alloc::SecretVec::copy_of(token_data), {}};
    (out.signatures.push_back(std::forward<Signatures>(signatures)), ...);
    return out;
}

// One token of each member's node for `service` (and the key, for the key services),
// issued to `user`, in the order of `members`; an HSM's refusal throws.
template <class Runtime>
Bytes issued_tokens(Runtime& rt, const std::vector<std::shared_ptr<connection::HsmConnection>>& members,
                    std::uint32_t service, std::uint64_t key_handle, std::string_view user) {
    Bytes data;
    for (const auto& member : members) {
        auto token = rt.run(session::generate_quorum_token_on_connection(
            member, key_handle, service, marshaling::new_fixed_username(user).value()));
        if (!token) throw std::runtime_error(token.error().display());
        data.insert(data.end(), token->as_slice().begin(), token->as_slice().end());
    }
    return data;
}

}  // namespace velmora::integration::quorum_approver
