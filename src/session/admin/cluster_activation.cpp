#include "session/admin/cluster_activation.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/credential_store.hpp"
#include "platform/log.hpp"
#include "session/admin/user_password.hpp"
#include "session/core/connection_choice.hpp"
#include "session/keys/session_conversions.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/records/share_users.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

constexpr std::string_view kActivatedAdmin = "admin";
constexpr std::uint32_t kPreOfficerType = 6;

ActivateClusterError activation_error_from(LogoutError error) {
    if (const auto* device = error.payload_as<core::DeviceError>()) {
        return core::to_operation_error<ActivateClusterError>(*device);
    }
    if (const auto* provider = error.payload_as<core::ProviderError>()) {
        return core::to_operation_error<ActivateClusterError>(*provider);
    }
    return core::to_operation_error<ActivateClusterError>(core::ProviderError::internal(std::move(error)));
}

// The session logged out; nobody logged in counts as done.
asio::awaitable<std::expected<void, LogoutError>> activation_logout(SessionState& session) {
    auto out = co_await logout(session.internal());
    if (!out && out.error().kind() == LogoutErrorKind::UserNotLoggedIn) co_return std::expected<void, LogoutError>{};
    co_return out;
}

ActivateClusterError activation_error_from(const session::ClusterLoginError& error) {
    if (const auto* first = session::first_error(error)) return session::activate_cluster_error_from(*first);
    return session::activate_cluster_error_from(core::LoginError(core::LoginError::Kind::NotImplemented));
}

}  // namespace

std::optional<secret_alloc::SecretVec> read_initial_admin_password() {
    // Read straight into secret storage, which wipes this copy when it goes out of scope here.
    auto stored = platform::read_generic_credential<secret_alloc::SecretVec>(kInitialAdminPasswordTarget);
    if (!stored) return std::nullopt;
    const auto password = stored->password();
    if (!password) return std::nullopt;
    return secret_alloc::SecretVec::copy_of(
        std::span(reinterpret_cast<const std::uint8_t*>(password->data()), password->size()));
}

asio::awaitable<std::expected<void, ActivateClusterError>> activate_cluster(SessionState& session,
                                                                           secret_alloc::SecretVec new_password) {
    auto initial = read_initial_admin_password();
    if (!initial) {
        co_return std::unexpected(ActivateClusterError(
            ActivateClusterErrorKind::Credentials,
            core::payload(session::CredentialsError(
                session::UserCheckErrorKind::ProviderSpecific,
                core::payload(fmt::format("The initial administrator password is not configured: no stored credential "
                                          "\"{}\" holds it",
                                          kInitialAdminPasswordTarget))))));
    }
    // With no usable HSM nobody lists the unactivated admin: that is no activated cluster.
    if (auto connections = co_await fetch_hsm_connections(session.internal()); !connections || connections->empty()) {
        co_return std::unexpected(
            core::to_operation_error<ActivateClusterError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    auto listing = co_await list_users_on_connections(session.internal());
    if (!listing) co_return std::unexpected(core::internal_error<ActivateClusterError>(std::move(listing.error())));
    const core::UserRole unactivated(core::UserRoleKind::UnactivatedAdmin);
    const bool waiting = std::any_of(listing->users.begin(), listing->users.end(), [&](const ListedUser& u) {
        return u.name == kActivatedAdmin && u.role && *u.role == unactivated;
    });
    if (!waiting) co_return std::unexpected(ActivateClusterError(ActivateClusterErrorKind::AlreadyActivated));

    if (auto out = co_await activation_logout(session); !out) {
        co_return std::unexpected(core::internal_error<ActivateClusterError>(std::move(out.error())));
    }
    const auto admin = marshaling::new_fixed_username(kActivatedAdmin).value();
    LoginCredentials credentials{connection::UserCredentials{codec::UserType::QX_CRYPTO_PRE_OFFICER, admin, std::move(*initial)},
                                 nullptr};
    if (auto login = co_await session_login(session.internal(), std::move(credentials)); !login) {
        // Some HSMs may have taken the login: none may stay logged in as the unactivated admin.
        if (auto out = co_await activation_logout(session); !out) {
            platform::log(LogLevel::warn, kActivateClusterLogTarget, "Failed to logout of session: {}", out.error().display());
        }
        co_return std::unexpected(activation_error_from(login.error()));
    }

    std::expected<void, ActivateClusterError> outcome;
    if (auto changed = co_await change_user_password(session, std::move(new_password), std::nullopt, kPreOfficerType,
                                                     PasswordChangeMode::Unconfirmed, admin);
        !changed) {
        outcome = std::unexpected(session::activate_cluster_error_from(std::move(changed.error())));
    }
    auto out = co_await activation_logout(session);
    if (out) co_return outcome;
    if (outcome) co_return std::unexpected(activation_error_from(std::move(out.error())));
    platform::log(LogLevel::warn, kActivateClusterLogTarget, "Failed to logout of session: {}", out.error().display());
    co_return outcome;
}

}  // namespace velmora::session
