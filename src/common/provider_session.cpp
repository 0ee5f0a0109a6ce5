/*
 * Opens a provider session for one cluster and logs it in, turning each way this can fail into a
 * typed error. open_provider_session runs the factory, creates the session and calls
 * authenticate_session, in that order, and hands out a WindowsProvider only if all three succeed;
 * block_on_logout is the counterpart for the end of a session. Asynchronous steps go through
 * block_on, whose result has two layers: the outer one fails if the runtime couldn't run the step,
 * the inner one carries the step's own outcome. The error classes wrap one another, so a login
 * failure ends up inside an authentication error.
 */
#include "common/provider_session.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"
#include "utils/format.hpp"

namespace velmora::common {

namespace {

using spdlog::level::level_enum;

constexpr std::string_view kProviderTarget = "velmora_sdk_common::windows_common::context::windows_provider";

}  // namespace

// ---- CredentialLoginError ---------------------------------------------------------------------

CredentialLoginError CredentialLoginError::login(core::InnerErrorBox e) {
    // Each factory sets the kind together with the member that belongs to it. display and debug
    // pick the member by kind and dereference it unchecked, so a kind without its member would be
    // undefined behaviour.
    CredentialLoginError out(Kind::Login);
    out.inner_ = std::move(e);
    return out;
}

// Shares inner_ with login; only the kind tells the two apart.
CredentialLoginError CredentialLoginError::logout(core::InnerErrorBox e) {
    CredentialLoginError out(Kind::Logout);
    out.inner_ = std::move(e);
    return out;
}

CredentialLoginError CredentialLoginError::string_conversion(utils::WideStringError e) {
    CredentialLoginError out(Kind::StringConversion);
    out.wide_ = std::move(e);
    return out;
}

// The first dereference of inner_ opens the optional, the arrow then reaches the boxed error. A
// string conversion error shows its own text without a prefix.
std::string CredentialLoginError::display() const {
    switch (kind_) {
        case Kind::NoCredentials: return "Unable to locate HSM credentials";
        case Kind::Login: return fmt::format("Failed to login: {}", (*inner_)->display());
        case Kind::Logout: return fmt::format("Failed to logout: {}", (*inner_)->display());
        case Kind::RuntimeError: return "Runtime is not initialized";
        case Kind::StringConversion: return wide_->display();
    }
    // Reached only by a kind value outside the enumerators.
    return {};
}

std::string CredentialLoginError::debug() const {
    switch (kind_) {
        case Kind::NoCredentials: return "NoCredentials";
        case Kind::Login: return utils::DebugTuple("Login").field_raw((*inner_)->debug()).finish();
        case Kind::Logout: return utils::DebugTuple("Logout").field_raw((*inner_)->debug()).finish();
        case Kind::RuntimeError: return "RuntimeError";
        case Kind::StringConversion: return utils::DebugTuple("StringConversion").field_raw(wide_->debug()).finish();
    }
    return {};
}

// Goes by which member is set, not by kind, so kinds without a wrapped error give null. The
// pointer refers to something this error owns and must not outlive it.
const core::Error* CredentialLoginError::source() const noexcept {
    if (inner_) return &inner_->get();
    if (wide_) return &*wide_;
    return nullptr;
}

// Only a wrapped login or logout error can answer yes; missing credentials, an uninitialized
// runtime and a failed string conversion are never tracked or retryable.
bool CredentialLoginError::should_track_error_metric() const noexcept { return inner_ && (*inner_)->should_track_error_metric(); }
bool CredentialLoginError::is_retryable() const noexcept { return inner_ && (*inner_)->is_retryable(); }

// ---- ProviderSessionError ---------------------------------------------------------------------

ProviderSessionError ProviderSessionError::string_conversion(utils::WideStringError e) {
    ProviderSessionError out(Kind::StringConversion);
    out.wide_ = std::move(e);
    return out;
}

ProviderSessionError ProviderSessionError::initialization(ConfigurationInitError e) {
    // Each kind has a member of its own here, which lets should_track_error_metric and
    // is_retryable test the members without looking at the kind.
    ProviderSessionError out(Kind::Initialization);
    out.init_ = std::move(e);
    return out;
}

ProviderSessionError ProviderSessionError::authentication(CredentialLoginError e) {
    ProviderSessionError out(Kind::Authentication);
    out.auth_ = std::move(e);
    return out;
}

ProviderSessionError ProviderSessionError::internal(core::InnerErrorBox e) {
    ProviderSessionError out(Kind::Internal);
    out.internal_ = std::move(e);
    return out;
}

// Prefixes add up through the layers: a failed login reads "Authentication error: Failed to login:
// " and then the inner text. Internal adds nothing of its own.
std::string ProviderSessionError::display() const {
    switch (kind_) {
        case Kind::StringConversion: return fmt::format("String conversion error: {}", wide_->display());
        case Kind::Initialization: return fmt::format("Initialization error: {}", init_->display());
        case Kind::Authentication: return fmt::format("Authentication error: {}", auth_->display());
        case Kind::Internal: return (*internal_)->display();
    }
    return {};
}

// Unlike display, this names the Internal layer as well, so the nesting stays visible in full.
std::string ProviderSessionError::debug() const {
    switch (kind_) {
        case Kind::StringConversion: return utils::DebugTuple("StringConversion").field_raw(wide_->debug()).finish();
        case Kind::Initialization: return utils::DebugTuple("Initialization").field_raw(init_->debug()).finish();
        case Kind::Authentication: return utils::DebugTuple("Authentication").field_raw(auth_->debug()).finish();
        case Kind::Internal: return utils::DebugTuple("Internal").field_raw((*internal_)->debug()).finish();
    }
    return {};
}

// The first three kinds return the wrapped error itself, which lives inside this object, so the
// pointer is good only as long as this error is.
const core::Error* ProviderSessionError::source() const noexcept {
    switch (kind_) {
        case Kind::StringConversion: return &*wide_;
        case Kind::Initialization: return &*init_;
        case Kind::Authentication: return &*auth_;
        // Internal stands for the boxed error: its cause is the boxed error's cause.
        case Kind::Internal: return (*internal_)->source();
    }
    return nullptr;
}

// Passes the question to the one wrapped error that is set; a string conversion error has none of
// the three and answers false.
bool ProviderSessionError::should_track_error_metric() const noexcept {
    if (init_) return init_->should_track_error_metric();
    if (auth_) return auth_->should_track_error_metric();
    if (internal_) return (*internal_)->should_track_error_metric();
    return false;
}

bool ProviderSessionError::is_retryable() const noexcept {
    if (init_) return init_->is_retryable();
    if (auth_) return auth_->is_retryable();
    if (internal_) return (*internal_)->is_retryable();
    return false;
}

// ---- flow -------------------------------------------------------------------------------------

std::expected<WindowsProvider, ProviderSessionError> open_provider_session(std::shared_ptr<WindowsRuntime> runtime,
                                                                           core::ClientKind client_kind,
                                                                           const ClusterProviderFactory& factory) {
    // The factory takes a list of clusters, so the single one is wrapped in a vector, and only the
    // first outcome is used below.
    std::vector<config::VelmoraCluster> clusters{runtime->cluster()};
    core::ClientInfo client_info = core::build_client_info(client_kind);

    // The callable moves both arguments out, so it can be run once only, and neither variable may
    // be used after this call.
    auto outcomes = block_on([&] { return factory(std::move(clusters), std::move(client_info)); });
    if (!outcomes) {
        platform::log(level_enum::err, kProviderTarget, "Runtime not initialized");
        // The runtime's own error is kept inside Internal, whereas authenticate_session reduces
        // the same failure to RuntimeError.
        return std::unexpected(ProviderSessionError::internal(outcomes.error()));
    }
    if (outcomes->empty()) return std::unexpected(ProviderSessionError::initialization(ConfigurationInitError::unexpected()));
    ClusterProviderOutcome first = std::move(outcomes->front());
    // Destroys any further outcomes now, so that no additional provider stays alive during session
    // creation and login.
    outcomes->clear();
    if (!first) return std::unexpected(ProviderSessionError::initialization(ConfigurationInitError::provider(first.error())));
    std::shared_ptr<ClusterProvider> provider = std::move(*first);
    // A successful outcome may still hold a null pointer; it is refused here because
    // create_session is called through it next.
    if (!provider) return std::unexpected(ProviderSessionError::initialization(ConfigurationInitError::unexpected()));

    platform::log(level_enum::trace, kProviderTarget, "Opening provider session");
    auto session = block_on([&] { return provider->create_session(false); });
    if (!session) {
        platform::log(level_enum::err, kProviderTarget, "Runtime not initialized");
        return std::unexpected(ProviderSessionError::internal(session.error()));
    }
    // session.error() would be the runtime's error from the outer layer; session->error() reaches
    // through to the error of create_session itself.
    if (!*session) return std::unexpected(ProviderSessionError::initialization(ConfigurationInitError::session(session->error())));
    // Held through the LoginSession interface from here on, which is all that login and logout
    // need.
    std::shared_ptr<LoginSession> opened = std::move(**session);
    if (!opened) return std::unexpected(ProviderSessionError::initialization(ConfigurationInitError::unexpected()));

    // Passes a copy of the shared pointer, so this function still owns the session afterwards. On
    // failure both locals are released on return, the session's reference before the provider's,
    // because it was declared later.
    if (auto login = authenticate_session(opened); !login) {
        return std::unexpected(ProviderSessionError::authentication(std::move(login.error())));
    }
    // The only successful exit, so a caller that receives a WindowsProvider has a session whose
    // login succeeded.
    return WindowsProvider{std::move(runtime), std::move(provider), std::move(opened)};
}

std::expected<void, CredentialLoginError> authenticate_session(std::shared_ptr<LoginSession> session) {
    std::unique_ptr<CredentialSource> source = find_credential_source();
    // Without a credential source no login is attempted, and the session stays as it was.
    if (!source) return std::unexpected(CredentialLoginError::no_credentials());

    platform::log(level_enum::trace, detail::kAuthenticationTarget, "Calling provider login");
    // The source is lent by reference and must stay alive until the login has finished, so it may
    // be reset only after block_on returns.
    auto result = block_on([&] { return session->session_login(*source); });
    // The source's secrets are wiped here, whatever the outcome.
    source.reset();
    // Gives up this function's share early; in open_provider_session the caller's copy keeps the
    // session alive.
    session.reset();
    // The outer layer failed, so the login gave no outcome at all; it is reported apart from a
    // login that was refused.
    if (!result) {
        platform::log(level_enum::err, detail::kAuthenticationTarget, "Runtime not initialized");
        return std::unexpected(CredentialLoginError::runtime_error());
    }
    if (!*result) return std::unexpected(CredentialLoginError::login(result->error()));
    return {};
}

// Follows the same pattern as authenticate_session but needs no credentials. The session is taken
// by value, so a caller can move in its last reference.
std::expected<void, CredentialLoginError> block_on_logout(std::shared_ptr<LoginSession> session) {
    auto result = block_on([&] { return session->session_logout(); });
    // If this was the last reference, the session is destroyed here, after the logout attempt and
    // before its outcome is looked at.
    session.reset();
    if (!result) {
        platform::log(level_enum::err, detail::kAuthenticationTarget, "Runtime not initialized");
        return std::unexpected(CredentialLoginError::runtime_error());
    }
    // The logout ran and failed. The error is only returned, not logged here, and the session
    // reference is already gone, so a retry needs another one.
    if (!*result) return std::unexpected(CredentialLoginError::logout(result->error()));
    return {};
}

}  // namespace velmora::common
