#pragma once
// Modifying an HSM user on every HSM of the cluster: a new password, optionally as part
// of a second-factor change, or a new second-factor token (an RSA public key proven by
// per-HSM signatures) registered together with the new password.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/quorum_approval.hpp"
#include "marshaling/username.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/core/session_state.hpp"
#include "session/lifecycle/mfa_tokens.hpp"
#include "session/records/login_user_errors.hpp"

namespace velmora::session {

// What a second-factor strategy hands back for a token registration: one signature per
// token and the public key (PEM SubjectPublicKeyInfo) that checks them.
struct SignedTokens {
    std::vector<SignedToken> tokens;
    std::string public_key_pem;
};

// Reaches the holder of a user's second-factor key. One call per registration, with every
// HSM's token in connection order.
class MfaStrategy {
public:
    virtual ~MfaStrategy() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<SignedTokens, session::TokenSignError>> sign_tokens(
        std::vector<UnsignedToken> tokens) = 0;
};

// Absent: the second factor is not touched. Holding null: the password change is part of
// a second-factor change (allowed for a user whose second factor is on). Holding a
// strategy: its key becomes the user's second factor along with the new password.
using MfaChange = std::optional<std::shared_ptr<MfaStrategy>>;

// The password is checked; a second-factor change needs `confirm_quorum_change`
// (QuorumChange, nothing sent); then the name and the role; then the change.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::ModifyUserError>> modify_user(
    SessionState& session, std::string username, secret_alloc::SecretVec new_password,
    core::UserRole role, std::optional<core::QuorumApproval> approval, MfaChange mfa_strategy,
    bool confirm_quorum_change);

// The checks of a password change, the password encrypted for every HSM, then the
// strategy signs each HSM's token (SHA-256 of that HSM's encrypted password); every
// signature must belong to one HSM and every HSM must have one. Each HSM then checks the
// user and registers the key with the new password. A failure deletes the approval's
// tokens; a success leaves the session's approval as it is.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::ModifyUserError>> register_mfa_token(
    SessionState& session, secret_alloc::SecretVec new_password,
    std::optional<core::QuorumApproval> approval, std::shared_ptr<MfaStrategy> strategy, std::uint32_t user_type,
    marshaling::FixedUsername username);

}  // namespace velmora::session
