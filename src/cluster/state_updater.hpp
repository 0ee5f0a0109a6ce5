#pragma once
// The cluster's side of connecting and cleaning up one HSM connection: a connection that
// joins (or rejoins) the cluster gets the provider's current user logged in, and a
// connection that is cleaned up takes the open sessions' ephemeral keys bound to it
// along. Connections reach it through a weak reference only; the cluster provider owns it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/rwlock.hpp"
#include "connection/connection_lifecycle.hpp"
#include "connection/connection_login.hpp"
#include "connection/hsm_connection.hpp"
#include "marshaling/username.hpp"

namespace velmora::cluster {

inline constexpr std::string_view kStateUpdaterLogTarget = "velmora_provider::ark1::connection::state_updater";

// What the clean-up of a connection needs of an open session.
class TrackedSession {
public:
    virtual ~TrackedSession() = default;
    [[nodiscard]] virtual std::uint64_t session_id() const noexcept = 0;
    // Detaches every ephemeral key of the session that is bound to `connection` (same
    // host and port) and drops it from the provider's tracking, holding the session's
    // key tracker for the whole pass. Failures are the session's to log. It may run while
    // the connection's transitions are held off: compare addresses, start no transition.
    virtual boost::asio::awaitable<void> cleanup_ephemeral_keys_for_connection(
        connection::HsmConnection& connection) = 0;
    // Deletes the session's ephemeral keys from their HSMs (at logout). Not every
    // tracked session holds keys, hence the empty default.
    virtual boost::asio::awaitable<void> delete_session_keys() { co_return; }
};

// The provider's open sessions, held weakly: a closed session simply fails to upgrade.
struct SessionList {
    async::RwLock lock;
    std::vector<std::weak_ptr<TrackedSession>> sessions;  // guarded by `lock`
};

// Multi-factor credentials of a login. They cannot be replayed on another connection;
// the login that used them owns their concrete form.
class MfaCredentials {
public:
    virtual ~MfaCredentials() = default;
};

// The user the provider is logged in as: its secrets, so move-only and never printed
// (no debug form, no formatter).
struct LoginRecord {
    LoginRecord() = default;
    explicit LoginRecord(connection::UserCredentials c, std::unique_ptr<const MfaCredentials> m = nullptr);
    LoginRecord(LoginRecord&&) noexcept = default;
    LoginRecord& operator=(LoginRecord&&) noexcept = default;
    LoginRecord(const LoginRecord&) = delete;
    LoginRecord& operator=(const LoginRecord&) = delete;
    ~LoginRecord() = default;

    connection::UserCredentials credentials;
    std::unique_ptr<const MfaCredentials> mfa;  // absent: a password login
};

// The login record, write-locked while this lives: a login or logout holds it across
// its HSM requests, so connects that log in with the record wait for it.
class LoginWriteAccess {
public:
    [[nodiscard]] std::optional<LoginRecord>& record() noexcept { return *record_; }

private:
    friend class ClusterStateUpdater;
    LoginWriteAccess(async::WriteGuard guard, std::optional<LoginRecord>& record) noexcept
        : guard_(std::move(guard)), record_(&record) {}
    async::WriteGuard guard_;
    std::optional<LoginRecord>* record_;
};

class ClusterStateUpdater final : public connection::StateUpdater {
public:
    explicit ClusterStateUpdater(std::weak_ptr<SessionList> sessions) : sessions_(std::move(sessions)) {}

    // Set by the provider's login and cleared by its logout; both wait for connects that
    // are logging in with the current record.
    boost::asio::awaitable<void> set_login(LoginRecord record);
    boost::asio::awaitable<void> clear_login();
    // The stored user's type; nullopt when nobody is logged in.
    [[nodiscard]] boost::asio::awaitable<std::optional<codec::UserType>> logged_in_user_type() const;
    // The stored user's name; nullopt when nobody is logged in (or the record has none).
    [[nodiscard]] boost::asio::awaitable<std::optional<marshaling::FixedUsername>> logged_in_username() const;
    // Whether the stored login carries second-factor credentials; nullopt when nobody is
    // logged in.
    [[nodiscard]] boost::asio::awaitable<std::optional<bool>> logged_in_with_mfa() const;
    // The record itself, write-locked until the access is released.
    [[nodiscard]] boost::asio::awaitable<LoginWriteAccess> write_login();

    // No login: success. MFA credentials present: MfaCredentials. Otherwise the stored
    // user is logged in on `connection`; AlreadyLoggedIn counts as success after WARN
    // "CC000: Cannot login to HSM {} because a user is already logged in"; any other
    // refusal is Login carrying it. The login record stays read-locked throughout.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, connection::StateUpdateError>> update_hsm_connection(
        connection::HsmConnection& connection) override;

    // TRACE "Cleanup for hsm connection {} initiated.", then every listed session's
    // clean-up at once, under the session list's read lock. The provider gone (the list
    // expired): "Provider has disconnected.".
    [[nodiscard]] boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> cleanup_hsm_connection(
        connection::HsmConnection& connection) override;

private:
    std::weak_ptr<SessionList> sessions_;
    mutable async::RwLock login_lock_;
    std::optional<LoginRecord> login_;  // guarded by login_lock_
};

// One session's part of a clean-up: nothing when the session is gone, else TRACE
// "Cleaning up ephemeral keys for session Session id: {}" and its key clean-up.
boost::asio::awaitable<void> cleanup_session_ephemeral_keys(std::weak_ptr<TrackedSession> session,
                                                            connection::HsmConnection& connection);

}  // namespace velmora::cluster
