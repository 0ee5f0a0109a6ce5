#include "connection/lifecycle_fsm.hpp"

#include <fmt/format.h>

#include "connection/connection_login.hpp"
#include "core/login_user_errors.hpp"

namespace velmora::connection {

namespace {

using ErrorKind = core::HsmConnectionErrorKind;
using platform::LogLevel;

core::HsmConnectionError transition_error(StateKind from, StateKind to) {
    return core::HsmConnectionError::invalid_state_transition(from, to);
}

core::HsmConnectionError out_of_order(std::string_view machine) {
    return core::HsmConnectionError::with_text(ErrorKind::ImplementationError,
                                               fmt::format("The {} received an event out of order.", machine));
}

}  // namespace

StateUpdateReaction reaction_to(const StateUpdateError& error) noexcept {
    if (error.kind() == core::UpdateHsmConnectionErrorKind::MfaCredentials) {
        return StateUpdateReaction::MarkFailedAuthentication;
    }
    const auto* login = error.payload_as<core::LoginError>();
    if (login == nullptr) return StateUpdateReaction::CleanUp;
    if (login_failure_kind(*login) == LoginFailureKind::Authentication) {
        return StateUpdateReaction::MarkFailedAuthentication;
    }
    return StateUpdateReaction::CleanUp;
}

// ---- LifecycleState ----

std::expected<std::uint64_t, core::HsmConnectionError> LifecycleState::begin_connect() {
    switch (kind_) {
        case StateKind::Disconnected:
            kind_ = StateKind::Connecting;
            return ++epoch_;
        case StateKind::Connected:
        case StateKind::Connecting:
            return std::unexpected(core::HsmConnectionError(ErrorKind::ConnectingInProgress));
        case StateKind::Ready:
        case StateKind::FailedAuthentication:
            break;
    }
    return std::unexpected(transition_error(kind_, StateKind::Connecting));
}

ConnectResult LifecycleState::install(std::uint64_t epoch) {
    if (kind_ != StateKind::Connecting || epoch_ != epoch) return std::unexpected(transition_error(kind_, StateKind::Connected));
    kind_ = StateKind::Connected;
    return {};
}

ConnectResult LifecycleState::become_ready() {
    switch (kind_) {
        case StateKind::Connected:
            kind_ = StateKind::Ready;
            return {};
        case StateKind::Connecting:
            return std::unexpected(core::HsmConnectionError(ErrorKind::ConnectingInProgress));
        case StateKind::Disconnected:
            return std::unexpected(core::HsmConnectionError(ErrorKind::Disconnected));
        case StateKind::Ready:
        case StateKind::FailedAuthentication:
            break;
    }
    return std::unexpected(transition_error(kind_, StateKind::Ready));
}

ConnectResult LifecycleState::mark_failed_authentication() {
    // A login refused while connecting, or a cluster login refused on a Ready connection:
    // either way the credentials are wrong for this HSM and retrying them cannot help.
    if (kind_ != StateKind::Connected && kind_ != StateKind::Ready) {
        return std::unexpected(transition_error(kind_, StateKind::FailedAuthentication));
    }
    kind_ = StateKind::FailedAuthentication;
    return {};
}

ConnectResult LifecycleState::disconnect_for_reconnect(std::optional<std::uint64_t> looked_epoch) {
    const bool newer_ready = looked_epoch && kind_ == StateKind::Ready && epoch_ != *looked_epoch;
    if (kind_ == StateKind::Connected || kind_ == StateKind::Connecting || newer_ready) {
        return std::unexpected(core::HsmConnectionError(ErrorKind::ConnectingInProgress));
    }
    kind_ = StateKind::Disconnected;
    return {};
}

bool LifecycleState::abandon(std::uint64_t epoch) noexcept {
    const bool ours = (kind_ == StateKind::Connecting || kind_ == StateKind::Connected) && epoch_ == epoch;
    if (ours) kind_ = StateKind::Disconnected;
    return ours;
}

// ---- ConnectFsm ----

ConnectFsm::Action ConnectFsm::log(Stage then, LogLevel level, std::string text) {
    stage_ = then;
    return Action{Step::Log, dispatcher::LogLine{level, kHsmConnectionImplLogTarget, std::move(text)}, {}};
}

ConnectFsm::Action ConnectFsm::act(Stage then, Step step) {
    stage_ = then;
    return Action{step, {}, {}};
}

ConnectFsm::Action ConnectFsm::finish(ConnectResult result) {
    stage_ = Stage::Finished;
    return Action{Step::Done, {}, std::move(result)};
}

ConnectFsm::Action ConnectFsm::after_update_failure(StateUpdateError error) {
    // The connect's answer: the login refusal naming the HSM, or the update's failure boxed.
    after_cleanup_ = std::unexpected(core::HsmConnectionError::boxing(ErrorKind::InitializationError, error));
    if (error.kind() == core::UpdateHsmConnectionErrorKind::Login) {
        if (const auto* login = error.payload_as<core::LoginError>()) {
            after_cleanup_ = std::unexpected(core::HsmConnectionError::login(core::InnerErrorBox(*login), hsm_));
        }
    }
    if (reaction_to(error) == StateUpdateReaction::MarkFailedAuthentication) {
        return act(Stage::Marked, Step::MarkFailedAuthentication);
    }
    return act(Stage::CleanedUp, Step::CleanUp);
}

ConnectFsm::Action ConnectFsm::next(Event event) {
    switch (stage_) {
        case Stage::Start:
            if (!std::holds_alternative<Started>(event)) break;
            return act(Stage::Begun, Step::BeginConnecting);
        case Stage::Begun: {
            auto* begun = std::get_if<Begun>(&event);
            if (begun == nullptr) break;
            if (!begun->result) return finish(std::move(begun->result));
            return log(Stage::ConnectingLogged, LogLevel::info, fmt::format("HSM {} is connecting", hsm_));
        }
        case Stage::ConnectingLogged:
            if (!std::holds_alternative<Completed>(event)) break;
            return act(Stage::BroughtUp, Step::BringUp);
        case Stage::BroughtUp: {
            auto* brought_up = std::get_if<BroughtUp>(&event);
            if (brought_up == nullptr) break;
            if (!brought_up->fips_state) {
                after_cleanup_ = std::unexpected(std::move(brought_up->fips_state.error()));
                return act(Stage::CleanedUp, Step::CleanUp);
            }
            return log(Stage::FipsLogged, LogLevel::info,
                       fmt::format("HSM {} has fips state {}", hsm_, *brought_up->fips_state));
        }
        case Stage::FipsLogged:
            if (!std::holds_alternative<Completed>(event)) break;
            return act(Stage::Installed, Step::Install);
        case Stage::Installed: {
            auto* installed = std::get_if<Installed>(&event);
            if (installed == nullptr) break;
            // Only an installed record names the HSM: an overtaken bring-up leaves the identifiers alone.
            if (!installed->result) return finish(std::move(installed->result));
            return act(Stage::IdentifiersStored, Step::StoreIdentifiers);
        }
        case Stage::IdentifiersStored:
            if (!std::holds_alternative<Completed>(event)) break;
            return log(Stage::UpdatingLogged, LogLevel::info, fmt::format("Updating the state of HSM {}", hsm_));
        case Stage::UpdatingLogged:
            if (!std::holds_alternative<Completed>(event)) break;
            return act(Stage::UpdaterFound, Step::FindUpdater);
        case Stage::UpdaterFound: {
            auto* found = std::get_if<UpdaterFound>(&event);
            if (found == nullptr) break;
            if (!found->found) return act(Stage::Ready, Step::BecomeReady);
            return log(Stage::UpdaterLogged, LogLevel::debug, "Updating internal HSM connection state");
        }
        case Stage::UpdaterLogged:
            if (!std::holds_alternative<Completed>(event)) break;
            return act(Stage::Updated, Step::UpdateState);
        case Stage::Updated: {
            auto* updated = std::get_if<Updated>(&event);
            if (updated == nullptr) break;
            if (!updated->result) return after_update_failure(std::move(updated->result.error()));
            return act(Stage::Ready, Step::BecomeReady);
        }
        case Stage::Marked: {
            auto* marked = std::get_if<Marked>(&event);
            if (marked == nullptr) break;
            if (marked->result) return finish(std::move(after_cleanup_));
            return log(Stage::MarkFailureLogged, LogLevel::err,
                       fmt::format("Failed to mark connection as failed authentication, falling back to disconnected. {}.",
                                   marked->result.error().display()));
        }
        case Stage::MarkFailureLogged:
            if (!std::holds_alternative<Completed>(event)) break;
            return act(Stage::CleanedUp, Step::CleanUp);
        case Stage::CleanedUp:
            if (!std::holds_alternative<Completed>(event)) break;
            return finish(std::move(after_cleanup_));
        case Stage::Ready: {
            auto* ready = std::get_if<BecameReady>(&event);
            if (ready == nullptr) break;
            if (!ready->result) return finish(std::move(ready->result));
            return log(Stage::ReadyLogged, LogLevel::info, fmt::format("HSM {} is connected and ready", hsm_));
        }
        case Stage::ReadyLogged:
            if (!std::holds_alternative<Completed>(event)) break;
            return finish(ConnectResult{});
        case Stage::Finished:
            break;
    }
    return finish(std::unexpected(out_of_order("connect")));
}

// ---- Reconnect ----

bool needs_reconnect(StateKind kind, bool servers_healthy, bool keep_alive_healthy) noexcept {
    switch (kind) {
        case StateKind::Disconnected:
            return true;
        case StateKind::Ready:
            return !servers_healthy || !keep_alive_healthy;
        case StateKind::Connected:
        case StateKind::Connecting:
        case StateKind::FailedAuthentication:
            break;
    }
    return false;
}

ReconnectFsm::Action ReconnectFsm::fail(const core::HsmConnectionError& error) {
    stage_ = Stage::LoggedFailure;
    return Action{Step::Log, dispatcher::LogLine{LogLevel::warn, kHsmConnectionImplLogTarget,
                                                 fmt::format("CC000: Failed to reconnect {}. Error: {}", hsm_,
                                                             error.display())}};
}

ReconnectFsm::Action ReconnectFsm::next(Event event) {
    switch (stage_) {
        case Stage::Start:
            if (!std::holds_alternative<Started>(event)) break;
            stage_ = Stage::Looking;
            return Action{Step::Look, {}};
        case Stage::Looking: {
            const auto* looked = std::get_if<Looked>(&event);
            if (looked == nullptr) break;
            if (!needs_reconnect(looked->kind, looked->servers_healthy, looked->keep_alive_healthy)) break;
            stage_ = Stage::LoggedUnhealthy;
            return Action{Step::Log,
                          dispatcher::LogLine{LogLevel::info, kHsmConnectionImplLogTarget,
                                              fmt::format("Connection {} is unhealthy, attempting to reconnect", hsm_)}};
        }
        case Stage::LoggedUnhealthy:
            if (!std::holds_alternative<Completed>(event)) break;
            stage_ = Stage::Disconnecting;
            return Action{Step::Disconnect, {}};
        case Stage::Disconnecting: {
            const auto* disconnected = std::get_if<Disconnected>(&event);
            if (disconnected == nullptr) break;
            if (!disconnected->result) return fail(disconnected->result.error());
            stage_ = Stage::Connecting;
            return Action{Step::Connect, {}};
        }
        case Stage::Connecting: {
            const auto* connected = std::get_if<Connected>(&event);
            if (connected == nullptr) break;
            if (!connected->result) return fail(connected->result.error());
            break;
        }
        case Stage::LoggedFailure:
        case Stage::Finished:
            break;
    }
    stage_ = Stage::Finished;
    return Action{Step::Done, {}};
}

}  // namespace velmora::connection
