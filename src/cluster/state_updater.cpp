#include "cluster/state_updater.hpp"

#include <utility>

#include "async/join.hpp"
#include "cluster/cluster_errors.hpp"
#include "core/login_user_errors.hpp"
#include "core/management_errors.hpp"
#include "platform/log.hpp"

namespace velmora::cluster {

namespace asio = boost::asio;
using connection::HsmConnection;
using connection::StateUpdateError;
using platform::LogLevel;

LoginRecord::LoginRecord(connection::UserCredentials c, std::unique_ptr<const MfaCredentials> m)
    : credentials(std::move(c)), mfa(std::move(m)) {}

asio::awaitable<LoginWriteAccess> ClusterStateUpdater::write_login() {
    auto guard = co_await login_lock_.write();
    co_return LoginWriteAccess(std::move(guard), login_);
}

asio::awaitable<std::optional<marshaling::FixedUsername>> ClusterStateUpdater::logged_in_username() const {
    auto guard = co_await login_lock_.read();
    if (!login_) co_return std::nullopt;
    co_return login_->credentials.username;
}

asio::awaitable<std::optional<bool>> ClusterStateUpdater::logged_in_with_mfa() const {
    auto guard = co_await login_lock_.read();
    if (!login_) co_return std::nullopt;
    co_return login_->mfa != nullptr;
}

asio::awaitable<void> ClusterStateUpdater::set_login(LoginRecord record) {
    auto guard = co_await login_lock_.write();
    login_ = std::move(record);
}

asio::awaitable<void> ClusterStateUpdater::clear_login() {
    auto guard = co_await login_lock_.write();
    login_.reset();
}

asio::awaitable<std::optional<codec::UserType>> ClusterStateUpdater::logged_in_user_type() const {
    auto guard = co_await login_lock_.read();
    if (!login_) co_return std::nullopt;
    co_return login_->credentials.user_type;
}

asio::awaitable<std::expected<void, StateUpdateError>> ClusterStateUpdater::update_hsm_connection(
    HsmConnection& connection) {
    // Held across the login, so a logout or a new login waits for this connect.
    auto guard = co_await login_lock_.read();
    if (!login_) co_return std::expected<void, StateUpdateError>{};
    if (login_->mfa) co_return std::unexpected(StateUpdateError(core::UpdateHsmConnectionErrorKind::MfaCredentials));

    auto login = co_await connection::login_hsm_connection(connection, login_->credentials);
    if (login) co_return std::expected<void, StateUpdateError>{};
    if (login.error().kind() == core::LoginErrorKind::AlreadyLoggedIn) {
        platform::log(LogLevel::warn, kStateUpdaterLogTarget,
                      "CC000: Cannot login to HSM {} because a user is already logged in", connection.hsm_info().debug());
        co_return std::expected<void, StateUpdateError>{};
    }
    co_return std::unexpected(StateUpdateError(core::UpdateHsmConnectionErrorKind::Login,
                                               {core::Field::value(core::InnerErrorBox(std::move(login.error())))}));
}

asio::awaitable<std::expected<void, core::InnerErrorBox>> ClusterStateUpdater::cleanup_hsm_connection(
    HsmConnection& connection) {
    platform::log(LogLevel::trace, kStateUpdaterLogTarget, "Cleanup for hsm connection {} initiated.",
                  connection.display());
    const auto list = sessions_.lock();
    if (!list) co_return std::unexpected(core::InnerErrorBox(cluster::ProviderDisconnected{}));

    auto guard = co_await list->lock.read();
    std::vector<asio::awaitable<void>> cleanups;
    cleanups.reserve(list->sessions.size());
    for (const auto& session : list->sessions) cleanups.push_back(cleanup_session_ephemeral_keys(session, connection));
    co_await async::join_all(std::move(cleanups));
    co_return std::expected<void, core::InnerErrorBox>{};
}

asio::awaitable<void> cleanup_session_ephemeral_keys(std::weak_ptr<TrackedSession> session,
                                                     HsmConnection& connection) {
    const auto live = session.lock();
    if (!live) co_return;
    platform::log(LogLevel::trace, kStateUpdaterLogTarget, "Cleaning up ephemeral keys for session Session id: {}",
                  live->session_id());
    co_await live->cleanup_ephemeral_keys_for_connection(connection);
}

}  // namespace velmora::cluster
