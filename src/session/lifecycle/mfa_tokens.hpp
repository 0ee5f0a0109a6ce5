#pragma once
// Multi-factor login tokens. Each HSM connection's token is the SHA-256 digest of the
// password as encrypted for that HSM, so every connection needs its own signature. The
// caller's signer sees all tokens of one login at once; its answer is checked entry by
// entry into a table, and each connection takes its signature out of the table (a
// signature serves one connection only).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cluster/state_updater.hpp"
#include "connection/hsm_connection.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/records/login_user_errors.hpp"

namespace velmora::session {

inline constexpr std::size_t kUnsignedTokenSize = 32;
inline constexpr std::size_t kTokenSignatureSize = 256;  // RSA-2048
using UnsignedToken = std::array<std::uint8_t, kUnsignedTokenSize>;
using TokenSignature = std::array<std::uint8_t, kTokenSignatureSize>;

// One entry of a signer's answer; the lengths are checked when the table is built.
struct SignedToken {
    std::vector<std::uint8_t> unsigned_token;
    std::vector<std::uint8_t> signature;
};

// Supplied by the caller of a multi-factor login: it holds or reaches the user's key.
class TokenSigner {
public:
    virtual ~TokenSigner() = default;
    // One call per login with every connection's token, in connection order.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::vector<SignedToken>, session::TokenSignError>>
    sign_tokens(std::vector<UnsignedToken> tokens) = 0;
};

// The signer kept in the login record. A reconnecting HSM cannot log in with it (its
// token would need a new signature), so the state updater refuses such a record.
class TokenSignerCredentials final : public cluster::MfaCredentials {
public:
    explicit TokenSignerCredentials(std::shared_ptr<TokenSigner> signer) : signer_(std::move(signer)) {}
    [[nodiscard]] const std::shared_ptr<TokenSigner>& signer() const noexcept { return signer_; }

private:
    std::shared_ptr<TokenSigner> signer_;
};

struct UnsignedTokenHash {
    // The token is a digest already: its first bytes are as good a hash as any.
    [[nodiscard]] std::size_t operator()(const UnsignedToken& token) const noexcept;
};
using SignatureTable = std::unordered_map<UnsignedToken, TokenSignature, UnsignedTokenHash>;

// SHA-256 of the encrypted password; nullopt only when OpenSSL cannot hash at all.
[[nodiscard]] std::optional<UnsignedToken> unsigned_token_of(std::span<const std::uint8_t> encrypted_password);

// The good entries of a signer's answer. A wrong length drops the entry with ERROR
// "Error with unsigned token for signed token {}: {}" / "Error with signature for signed
// token {}: {}" (position, "expected {} bytes, found {}"), or both "Errors with ..."
// lines when both are wrong. A later entry for the same token replaces the earlier one.
[[nodiscard]] SignatureTable build_signature_table(const std::vector<SignedToken>& signed_tokens);

// A prepared connection with its token, and the same with its signature instead.
struct TokenRecord {
    secret_alloc::SecretVec encrypted_password;
    std::shared_ptr<connection::HsmConnection> connection;
    UnsignedToken token{};
    std::uint32_t session_handle = 0;
};
struct SignedRecord {
    secret_alloc::SecretVec encrypted_password;
    std::shared_ptr<connection::HsmConnection> connection;
    TokenSignature signature{};
    std::uint32_t session_handle = 0;
};
// The record's connection when it has no signature: the password is released then.
struct UnsignedRecord {
    std::shared_ptr<connection::HsmConnection> connection;
    session::TokenSignError error;
};

// Takes the record's signature out of the table; none there: MissingSignedToken.
[[nodiscard]] std::expected<SignedRecord, UnsignedRecord> match_signed_token(TokenRecord record,
                                                                             SignatureTable& table);

}  // namespace velmora::session
