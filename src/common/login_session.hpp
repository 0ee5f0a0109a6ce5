#pragma once
// The login and logout of a provider session that the login flow (common/provider_session.hpp)
// calls; in common, the lowest layer calling it, and the session's login operations derive from it.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "common/credentials.hpp"
#include "core/inner_error.hpp"

namespace velmora::common {

class LoginSession {
public:
    virtual ~LoginSession() = default;
    // Reads the source's get_user_credentials once and logs in on every HSM.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> session_login(
        const CredentialSource& source) = 0;
    // Logs out on every HSM where the session is logged in. The provider is released
    // next, so its connections are not set up again.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> session_logout() = 0;
};

}  // namespace velmora::common
