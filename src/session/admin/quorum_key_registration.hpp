#pragma once
// Registering the logged-in user's quorum public key on every HSM of the cluster, so that
// the HSMs accept the user's signatures on quorum tokens. The caller proves possession of
// the private key with a signature over a token of its own choosing.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "session/core/session_state.hpp"
#include "session/records/login_user_errors.hpp"

namespace velmora::session {

struct QuorumKeyRegistration {
    std::vector<std::uint8_t> token;      // 1 to 245 bytes, the caller's choice
    std::vector<std::uint8_t> signature;  // 256 bytes over `token` with the private key
};

// Somebody logged in, not with a second factor (MfaEnabled), a read-write session, the
// cluster's connections, then the PEM key (Quorum InvalidPublicKey) and the signature's
// length (Quorum InvalidSignature), all before any HSM is asked. Each HSM then checks the
// token, key and signature itself; the first error in connection order is the result,
// the other HSMs keep the key. No quorum approval is asked for.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::ModifyUserError>> register_public_key(
    SessionState& session, std::string public_key_pem, QuorumKeyRegistration registration);

}  // namespace velmora::session
