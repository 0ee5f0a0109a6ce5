#include "session/core/session_info.hpp"

#include <fmt/format.h>

#include "connection/connection_login.hpp"
#include "platform/log.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/session_state.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using codec::UserType;
using platform::LogLevel;

std::string SessionInfo::debug() const {
    switch (kind_) {
        case Kind::State: return fmt::format("State({})", state_);
        case Kind::UnsupportedUserRole: return fmt::format("UnsupportedUserRole({})", role_ ? role_->debug() : "");
        case Kind::OfficerOnReadOnlySession: return "OfficerOnReadOnlySession";
        case Kind::NoConnection: return "NoConnection";
        case Kind::ProviderDisconnected: return "ProviderDisconnected";
    }
    return {};
}

asio::awaitable<SessionInfo> get_session_info(const BreltonSessionInternal& session, bool read_write) {
    auto held = co_await get_available_hsm_connections(session);  // held to the end, not used
    if (!held) co_return SessionInfo::of(SessionInfo::Kind::NoConnection);
    auto provider = session.provider_connection.lock();
    if (!provider) {
        platform::log(LogLevel::err, kSessionInfoLogTarget, "Failed to retrieve provider connection.");
        co_return SessionInfo::of(SessionInfo::Kind::ProviderDisconnected);
    }
    std::optional<UserType> user;
    if (provider->state_updater()) user = co_await provider->state_updater()->logged_in_user_type();
    if (!user) co_return SessionInfo::state(read_write ? 2 : 0);
    switch (*user) {
        case UserType::QX_CRYPTO_USER: co_return SessionInfo::state(read_write ? 3 : 1);
        case UserType::QX_CRYPTO_OFFICER:
            if (read_write) co_return SessionInfo::state(4);
            co_return SessionInfo::of(SessionInfo::Kind::OfficerOnReadOnlySession);
        default: break;
    }
    co_return SessionInfo::unsupported_user_role(connection::role_of(*user));
}

}  // namespace velmora::session
