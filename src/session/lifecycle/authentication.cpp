/*
 * Logs a user in and out on the cluster's HSM connections and keeps the shared login record in
 * step with the result. A login reads credentials, fetches the connections, then prepares,
 * optionally signs and sends under the record's write lock, storing the record if at least one
 * connection accepted. Failures travel back with their connections, so a partial login can have
 * them handled and report counts, which simple_login_result folds into plain success. Logout takes
 * the same lock, deletes session keys before logging the connections out, and clears the record
 * unless every logout failed.
 */
#include "session/lifecycle/authentication.hpp"

#include <utility>
#include <vector>

#include "async/join.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/core/connection_choice.hpp"
#include "session/lifecycle/connection_logout.hpp"
#include "session/lifecycle/lifecycle_errors.hpp"
#include "session/records/session_utils.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using connection::kAuthenticationLogTarget;
using platform::LogLevel;
using ConnectionPtr = std::shared_ptr<connection::HsmConnection>;

// Named rather than file-local: coroutine frames hold them.
namespace authentication_parts {
struct LoginFailure {
    ConnectionPtr connection;
    core::LoginError error;
};

// What the locked part of a login hands back: every failure in the order the outcome
// reports them, or the signer's error (nothing was sent then).
struct LockedLoginOutcome {
    // A connection adds one failure at most, whether in preparation, signature matching or login,
    // so the size can be compared with the number of connections.
    std::vector<LoginFailure> failures;
    std::optional<session::TokenSignError> signer_error;
};
}  // namespace authentication_parts
using authentication_parts::LockedLoginOutcome;
using authentication_parts::LoginFailure;

namespace {

core::LoginError login_disconnected() {
    return core::to_operation_error<core::LoginError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

// Wraps an error that concerns the login as a whole. simple_login_result passes this kind on,
// whereas connection failures are first weighed by their counts.
ClusterLoginError whole_login_error(core::LoginError error) {
    return ClusterLoginError(ClusterLoginError::Kind::Login, core::payload(std::move(error)));
}

LogoutError logout_disconnected() {
    return core::to_operation_error<LogoutError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

// The record and token are taken by value and so live in the coroutine frame, since an asio
// awaitable does not start until it is awaited. The credentials are a reference and must outlive
// that wait, which login_locked ensures by joining the logins before it moves them.
asio::awaitable<std::expected<void, LoginFailure>> login_one(SignedRecord record, std::optional<TokenSignature> token,
                                                              const connection::UserCredentials& credentials) {
    auto result = co_await connection::login_on_connection(*record.connection, std::move(record.encrypted_password),
                                                           record.session_handle, token, credentials);
    // The password was moved out above but the connection was not, so it is still there to go with
    // the error.
    if (!result) co_return std::unexpected(LoginFailure{std::move(record.connection), std::move(result.error())});
    co_return std::expected<void, LoginFailure>{};
}

// Serves both a signer that failed outright and a single connection without its signature: the
// signing error is nested as TokenSign inside an Mfa login error.
core::LoginError missing_signature(session::TokenSignError error) {
    return core::LoginError(core::LoginError::Kind::Mfa,
                            core::payload(session::MfaError(session::MfaError::Kind::TokenSign,
                                                             core::payload(std::move(error)))));
}

// Preparation, tokens and login, while the record is write-locked; the record is
// replaced when at least one connection accepted.
asio::awaitable<LockedLoginOutcome> login_locked(cluster::ClusterStateUpdater& updater,
                                                 const std::vector<ConnectionPtr>& connections,
                                                 LoginCredentials credentials) {
    // Held to the end of this coroutine, so a logout, which takes the same lock, waits until the
    // outcome of the login is stored.
    auto access = co_await updater.write_login();
    LockedLoginOutcome outcome;

    std::vector<asio::awaitable<std::expected<connection::PreparedLogin, connection::FailedLogin>>> preparing;
    preparing.reserve(connections.size());
    for (const auto& c : connections) {
        preparing.push_back(connection::prepare_login_on_connection(c, credentials.credentials));
    }
    auto prepared_results = co_await async::join_all(std::move(preparing));

    std::vector<LoginFailure> prepare_failures;
    std::vector<TokenRecord> prepared;
    for (auto& r : prepared_results) {
        if (!r) {
            prepare_failures.push_back({std::move(r.error().connection), std::move(r.error().error)});
            continue;
        }
        TokenRecord record{std::move(r->encrypted_password), std::move(r->connection), {}, r->session_handle};
        prepared.push_back(std::move(record));
    }

    std::vector<LoginFailure> token_failures;
    std::vector<asio::awaitable<std::expected<void, LoginFailure>>> logins;
    if (credentials.signer) {
        std::vector<UnsignedToken> tokens;
        tokens.reserve(prepared.size());
        for (auto& record : prepared) {
            // The token is derived from this connection's encrypted password. If one cannot be
            // made, the whole login is given up before a login is sent, and the record stays as it
            // was.
            auto token = unsigned_token_of(record.encrypted_password.as_slice());
            if (!token) {
                outcome.signer_error.emplace(session::TokenSignError(
                    session::TokenSignError::Kind::UnsignedTokenCreation,
                    core::payload(session::FileWriteError(session::FileWriteError::Kind::Serialization,
                                                           core::payload(std::string("SHA-256 digest failed"))))));
                co_return outcome;
            }
            record.token = *token;
            tokens.push_back(*token);
        }
        // One call signs the tokens of all prepared connections; when none was prepared the list
        // is empty and the call is still made. An error here ends the whole login, unlike a single
        // missing signature, which costs just its own connection.
        auto signed_tokens = co_await credentials.signer->sign_tokens(std::move(tokens));
        if (!signed_tokens) {
            outcome.signer_error.emplace(std::move(signed_tokens.error()));
            co_return outcome;
        }
        auto table = build_signature_table(*signed_tokens);
        for (auto& record : prepared) {
            auto matched = match_signed_token(std::move(record), table);
            if (!matched) {
                token_failures.push_back({std::move(matched.error().connection),
                                          missing_signature(std::move(matched.error().error))});
                continue;
            }
            // Copied first: the order in which call arguments are evaluated is unspecified, and
            // the record it comes from is moved in the same call.
            const TokenSignature signature = matched->signature;
            logins.push_back(login_one(std::move(*matched), signature, credentials.credentials));
        }
    } else {
        for (auto& record : prepared) {
            logins.push_back(login_one(SignedRecord{std::move(record.encrypted_password), std::move(record.connection),
                                                    {}, record.session_handle},
                                       std::nullopt, credentials.credentials));
        }
    }
    auto login_results = co_await async::join_all(std::move(logins));

    for (auto& r : login_results) {
        // Login failures go in ahead of preparation and token failures, and session_login reports
        // the front one. If one HSM refuses the login and another fails to prepare, the caller
        // sees the refusal.
        if (!r) outcome.failures.push_back(std::move(r.error()));
    }
    for (auto& f : prepare_failures) outcome.failures.push_back(std::move(f));
    for (auto& f : token_failures) outcome.failures.push_back(std::move(f));

    // Fewer failures than connections means at least one accepted. With 3 connections, 2 failures
    // store the credentials and 3 leave the record untouched.
    if (outcome.failures.size() < connections.size()) {
        std::unique_ptr<const cluster::MfaCredentials> mfa;
        if (credentials.signer) mfa = std::make_unique<TokenSignerCredentials>(std::move(credentials.signer));
        access.record().emplace(std::move(credentials.credentials), std::move(mfa));
    }
    co_return outcome;
}

// Logs its own failure, because logout returns no more than the first error, and that just when no
// connection succeeded.
asio::awaitable<std::expected<void, LogoutError>> logout_one(ConnectionPtr connection) {
    auto result = co_await logout_on_connection(connection);
    if (!result) {
        platform::log(LogLevel::info, kAuthenticationLogTarget, "Failed to logout of {}. Error: {}",
                      connection->display(), result.error().display());
        co_return std::unexpected(std::move(result.error()));
    }
    co_return std::expected<void, LogoutError>{};
}

}  // namespace

// The signer may be null, which means a login without signed tokens. The source is held by
// reference and has to live until the awaitable has finished.
asio::awaitable<std::expected<LoginCredentials, core::LoginError>> read_login_credentials(
    const common::CredentialSource& source, std::shared_ptr<TokenSigner> signer) {
    auto built = build_user_credentials(co_await source.get_user_credentials());
    if (!built) co_return std::unexpected(session::login_error_from(built.error()));
    co_return LoginCredentials{std::move(*built), std::move(signer)};
}

asio::awaitable<std::expected<void, ClusterLoginError>> session_login(const BreltonSessionInternal& session,
                                                                      LoginCredentials credentials) {
    // The shared pointer keeps the provider alive across the suspensions below.
    auto provider = session.provider_connection.lock();
    if (!provider || !provider->state_updater()) {
        platform::log(LogLevel::err, kAuthenticationLogTarget, "Failed to login because provider is disconnected.");
        co_return std::unexpected(whole_login_error(login_disconnected()));
    }
    auto fetched = co_await fetch_hsm_connections(session);
    if (!fetched) {
        platform::log(LogLevel::err, kAuthenticationLogTarget, "Failed to get HSM connections during login due to {}",
                      fetched.error().display());
        co_return std::unexpected(whole_login_error(login_disconnected()));
    }
    const std::vector<ConnectionPtr> connections(fetched->begin(), fetched->end());
    // An empty list must stop here: with no connections the failure count would be 0 and the login
    // would pass as successful.
    if (connections.empty()) {
        platform::log(LogLevel::info, kAuthenticationLogTarget, "No connected HSMs found to perform login operation.");
        co_return std::unexpected(whole_login_error(login_disconnected()));
    }
    platform::log(LogLevel::trace, kAuthenticationLogTarget, "Retrieved {} hsm_connections to login.",
                  connections.size());

    auto outcome = co_await login_locked(*provider->state_updater(), connections, std::move(credentials));
    if (outcome.signer_error) {
        co_return std::unexpected(whole_login_error(missing_signature(std::move(*outcome.signer_error))));
    }
    const auto failed = outcome.failures.size();
    const auto total = connections.size();
    if (failed == 0) co_return std::expected<void, ClusterLoginError>{};

    // Failure handling runs when part of the connections accepted, after login_locked has returned
    // and let go of the record. If all of them failed it is skipped.
    if (failed < total) {
        std::vector<asio::awaitable<void>> handling;
        handling.reserve(failed);
        for (const auto& f : outcome.failures) {
            handling.push_back(connection::handle_login_failure_on_connection(f.connection, f.error));
        }
        co_await async::join_all(std::move(handling));
    }
    auto& first = outcome.failures.front();
    platform::log(LogLevel::err, kAuthenticationLogTarget,
                  "Failed to login to HSM. {} connections failed, out of {}. Returning first error from {}, {}.", failed,
                  total, first.connection->display(), first.error.display());
    // One failure out of 3 is still an error here, carrying 1 and 3 so that callers can tell a
    // partial login from a failed one.
    co_return std::unexpected(session::connection_failures(std::move(first.error), failed, total));
}

asio::awaitable<std::expected<void, ClusterLoginError>> login_detailed(const BreltonSessionInternal& session,
                                                                       const common::CredentialSource& source,
                                                                       std::shared_ptr<TokenSigner> signer) {
    auto credentials = co_await read_login_credentials(source, std::move(signer));
    if (!credentials) co_return std::unexpected(whole_login_error(std::move(credentials.error())));
    co_return co_await session_login(session, std::move(*credentials));
}

// Turns the counted result into a plain one: 1 failure of 3 is success, since 1 < 3, while 3 of 3
// gives the first connection's error. A whole-login error is passed on as it is.
std::expected<void, core::LoginError> simple_login_result(std::expected<void, ClusterLoginError> detailed) {
    if (detailed) return {};
    const auto& error = detailed.error();
    switch (error.kind()) {
        case ClusterLoginError::Kind::Login:
            if (const auto* inner = session::first_error(error)) return std::unexpected(*inner);
            break;
        case ClusterLoginError::Kind::ConnectionFailures:
            if (session::failed_connections(error) < session::total_connections(error)) return {};
            if (const auto* inner = session::first_error(error)) return std::unexpected(*inner);
            break;
        case ClusterLoginError::Kind::NotImplemented: break;
    }
    // Reached for NotImplemented and for an error without an inner login error.
    return std::unexpected(core::LoginError(core::LoginError::Kind::NotImplemented));
}

// Under the record's write lock it deletes session keys, logs the connections out and clears the
// record, in that order; reconnecting follows once the lock is released. One successful logout is
// enough: with 2 of 3 failing, the record is still cleared and the call succeeds.
asio::awaitable<std::expected<void, LogoutError>> logout(const BreltonSessionInternal& session, AfterLogout after) {
    auto provider = session.provider_connection.lock();
    if (!provider || !provider->state_updater()) co_return std::unexpected(logout_disconnected());
    platform::log(LogLevel::trace, kAuthenticationLogTarget, "Retrieved the provider connection for logout operation.");

    auto fetched = co_await fetch_hsm_connections(session);
    if (!fetched) {
        platform::log(LogLevel::err, kAuthenticationLogTarget, "Failed to get HSM connections during logout due to {}",
                      fetched.error().display());
        co_return std::unexpected(logout_disconnected());
    }
    const std::vector<ConnectionPtr> connections(fetched->begin(), fetched->end());
    if (connections.empty()) {
        platform::log(LogLevel::info, kAuthenticationLogTarget, "No connected HSMs found to perform logout operation.");
        co_return std::unexpected(logout_disconnected());
    }
    platform::log(LogLevel::trace, kAuthenticationLogTarget, "Retrieved {} hsm_connections currently logged in.",
                  connections.size());

    bool cleared = false;
    {
        auto access = co_await provider->state_updater()->write_login();
        platform::log(LogLevel::trace, kAuthenticationLogTarget, "Retrieved the provider user credentials.");
        // Checked under the lock and before the deletions, so a logout with nobody logged in
        // leaves session keys alone.
        if (!access.record()) co_return std::unexpected(LogoutError(LogoutError::Kind::UserNotLoggedIn));

        std::vector<std::shared_ptr<cluster::TrackedSession>> sessions;
        if (const auto& list = provider->session_list()) {
            // Live sessions are copied out as shared pointers and expired entries skipped. The
            // list lock ends with this block, so it is not held while keys are deleted. It is
            // taken inside the login lock; taking the two the other way round elsewhere could
            // deadlock.
            auto guard = co_await list->lock.read();
            for (const auto& weak : list->sessions) {
                if (auto s = weak.lock()) sessions.push_back(std::move(s));
            }
        }
        std::vector<asio::awaitable<void>> deletions;
        deletions.reserve(sessions.size());
        // The sessions vector keeps these objects alive until the join is done.
        for (const auto& s : sessions) deletions.push_back(s->delete_session_keys());
        co_await async::join_all(std::move(deletions));
        platform::log(LogLevel::trace, kAuthenticationLogTarget, "Deleted all ephemeral keys during logout.");

        std::vector<asio::awaitable<std::expected<void, LogoutError>>> logouts;
        logouts.reserve(connections.size());
        for (const auto& c : connections) logouts.push_back(logout_one(c));
        auto results = co_await async::join_all(std::move(logouts));
        platform::log(LogLevel::trace, kAuthenticationLogTarget, "Retrieved logout response from {} hsm connections",
                      results.size());

        std::optional<LogoutError> first_failure;
        std::size_t failures = 0;
        for (auto& r : results) {
            if (r) continue;
            ++failures;
            if (!first_failure) first_failure.emplace(std::move(r.error()));
        }
        if (results.empty()) {
            platform::log(LogLevel::err, kAuthenticationLogTarget, "UX001: Found no responses for logout operation.");
            co_return std::unexpected(core::internal_error<LogoutError>(session::UnexpectedNumberOfResponse{}));
        }
        // The user counts as logged in as long as no connection has logged out, so the record
        // stays in that case.
        if (failures == results.size()) co_return std::unexpected(std::move(*first_failure));
        access.record().reset();
        cleared = true;
    }
    if (cleared && after == AfterLogout::Reconnect) {
        std::vector<asio::awaitable<void>> reconnects;
        if (const auto& pool = provider->connection_pool()) {
            // Takes the pool's own list instead of the connections fetched for the logout.
            for (auto& c : co_await pool->get_all_connections()) reconnects.push_back(reconnect_for_logout(std::move(c)));
        }
        co_await async::join_all(std::move(reconnects));
    }
    co_return std::expected<void, LogoutError>{};
}

// Empty when the provider is gone, has no state updater or has nobody logged in.
asio::awaitable<std::optional<marshaling::FixedUsername>> get_logged_in_user(const BreltonSessionInternal& session) {
    auto provider = session.provider_connection.lock();
    if (!provider || !provider->state_updater()) co_return std::nullopt;
    co_return co_await provider->state_updater()->logged_in_username();
}

asio::awaitable<std::uint32_t> get_logged_in_user_type(const BreltonSessionInternal& session) {
    auto type = co_await logged_in_user_type(session);
    // 0 is returned when there is no user type to report.
    co_return type ? static_cast<std::uint32_t>(*type) : 0U;
}

asio::awaitable<std::optional<std::string>> get_logged_in_username(const BreltonSessionInternal& session) {
    auto user = co_await get_logged_in_user(session);
    if (!user) co_return std::nullopt;
    const auto bytes = user->bytes();
    co_return std::string(bytes.begin(), bytes.end());
}

asio::awaitable<std::optional<core::UserRole>> get_logged_in_user_role(const BreltonSessionInternal& session) {
    auto type = co_await logged_in_user_type(session);
    if (!type) co_return std::nullopt;
    co_return connection::role_of(*type);
}

}  // namespace velmora::session
