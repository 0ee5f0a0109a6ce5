#pragma once
// The decisions of an HSM connection's lifecycle, without sockets, tasks, locks or time:
//
//   LifecycleState  the state kind of one connection and which connect owns it, with
//                   every transition (connect, install, ready, marking, clean-up)
//   ConnectFsm      the order of one connect: what to do next after each outcome
//   ReconnectFsm    one look of the reconnect task: act or not, and what to log
//
// Each machine takes events and answers actions; connection_lifecycle.cpp and
// reconnect.cpp perform the actions (lock the state, bring the HSM up, call the state
// updater, write the log) and report their outcome as the next event.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/device_errors.hpp"
#include "core/management_errors.hpp"
#include "dispatcher/log_line.hpp"
#include "platform/log.hpp"

namespace velmora::connection {

// The connection's own log target; the lifecycle machines' lines go under it too.
inline constexpr std::string_view kHsmConnectionImplLogTarget =
    "velmora_provider::ark1::hsm_connection::hsm_connection_impl";

using StateKind = core::HsmConnectionState;
using ConnectResult = std::expected<void, core::HsmConnectionError>;

// Login: the login error; MfaCredentials.
using StateUpdateError = core::UpdateHsmConnectionError;

// What connect does with a connection whose state update failed.
enum class StateUpdateReaction : std::uint8_t { MarkFailedAuthentication, CleanUp };
// MfaCredentials and the credential, role, lock and read-only refusals mark the
// connection; every other failure cleans it up.
[[nodiscard]] StateUpdateReaction reaction_to(const StateUpdateError& error) noexcept;

// The kinds that carry the record of a successful bring-up.
[[nodiscard]] constexpr bool holds_record(StateKind kind) noexcept {
    return kind == StateKind::Connected || kind == StateKind::Ready || kind == StateKind::FailedAuthentication;
}

// The kind of one connection and the epoch of the connect that last began. A connect
// remembers the epoch it began under, so a connect overtaken by a clean-up (and maybe by
// a newer connect) cannot install its record over someone else's state.
class LifecycleState {
public:
    [[nodiscard]] StateKind kind() const noexcept { return kind_; }
    [[nodiscard]] std::uint64_t epoch() const noexcept { return epoch_; }

    // Disconnected becomes Connecting under a fresh epoch, which is returned.
    // Connected or Connecting: ConnectingInProgress; Ready or FailedAuthentication:
    // InvalidStateTransition to Connecting.
    [[nodiscard]] std::expected<std::uint64_t, core::HsmConnectionError> begin_connect();
    // The Connecting of `epoch` becomes Connected; anything else is left alone and
    // answers InvalidStateTransition from the kind found to Connected.
    [[nodiscard]] ConnectResult install(std::uint64_t epoch);
    // Connected becomes Ready. Connecting: ConnectingInProgress; Disconnected:
    // Disconnected; Ready, FailedAuthentication: InvalidStateTransition to Ready.
    [[nodiscard]] ConnectResult become_ready();
    // Connected becomes FailedAuthentication; any other kind answers
    // InvalidStateTransition to FailedAuthentication.
    [[nodiscard]] ConnectResult mark_failed_authentication();
    // Any kind becomes Disconnected.
    void disconnect() noexcept { kind_ = StateKind::Disconnected; }
    // The reconnect's clean-up: Connected or Connecting answer ConnectingInProgress and
    // stay; any other kind becomes Disconnected. With the epoch the reconnect saw when it
    // looked, a Ready that a later connect reached also answers ConnectingInProgress and
    // stays: the look is stale, and the monitor's next pass looks again.
    [[nodiscard]] ConnectResult disconnect_for_reconnect(std::optional<std::uint64_t> looked_epoch = std::nullopt);
    // A connect of `epoch` ended half-way: the Connecting or Connected it set becomes
    // Disconnected. True when it did; a state someone else set is left alone.
    bool abandon(std::uint64_t epoch) noexcept;

private:
    StateKind kind_ = StateKind::Disconnected;
    std::uint64_t epoch_ = 0;
};

// The order of one connect:
//
//   begin connecting -> bring up -> install the record (starting its keep-alive)
//     -> store the HSM's identifiers -> state update, when there is a state updater
//     -> Ready
//
// A refused begin, a lost install and a refused Ready end the connect with their error.
// A failed bring-up cleans up and ends with its error. A refused state update marks
// the connection FailedAuthentication or cleans it up (a failed marking falls back to
// the clean-up) and ends with Login or InitializationError.
class ConnectFsm {
public:
    enum class Step : std::uint8_t {
        Log,                       // write `line`, then report Completed
        BeginConnecting,           // report Begun
        BringUp,                   // report BroughtUp
        Install,                   // start the keep-alive and install; report Installed
        StoreIdentifiers,          // write the record's node and second identifiers; report Completed
        FindUpdater,               // take the state updater; report UpdaterFound
        UpdateState,               // call the state updater taken; report Updated
        MarkFailedAuthentication,  // report Marked
        CleanUp,                   // the full clean-up with the state updater; report Completed
        BecomeReady,               // report BecameReady
        Done,                      // the connect is over with `result`
    };
    struct Action {
        Step step = Step::Done;
        dispatcher::LogLine line;  // Log
        ConnectResult result;  // Done
    };

    struct Started {};
    struct Completed {};
    struct Begun {
        ConnectResult result;
    };
    struct BroughtUp {
        // The record's FIPS state, or the bring-up's error.
        std::expected<std::uint32_t, core::HsmConnectionError> fips_state;
    };
    struct Installed {
        ConnectResult result;
    };
    struct UpdaterFound {
        bool found = false;
    };
    struct Updated {
        std::expected<void, StateUpdateError> result;
    };
    struct Marked {
        ConnectResult result;
    };
    struct BecameReady {
        ConnectResult result;
    };
    using Event = std::variant<Started, Completed, Begun, BroughtUp, Installed, UpdaterFound, Updated, Marked, BecameReady>;

    // `hsm`: the HSM's address text, as the log lines and the Login error name it.
    explicit ConnectFsm(std::string hsm) : hsm_(std::move(hsm)) {}

    // The next action, given the outcome of the last one (Started at first). An event
    // that does not answer the last action is a fault of the caller: the connect ends
    // with ImplementationError.
    [[nodiscard]] Action next(Event event);

private:
    // What the machine waits for.
    enum class Stage : std::uint8_t {
        Start,
        Begun,
        ConnectingLogged,
        BroughtUp,
        FipsLogged,
        Installed,
        IdentifiersStored,
        UpdatingLogged,
        UpdaterFound,
        UpdaterLogged,
        Updated,
        Marked,
        MarkFailureLogged,
        CleanedUp,
        Ready,
        ReadyLogged,
        Finished,
    };

    Action log(Stage then, platform::LogLevel level, std::string text);
    Action act(Stage then, Step step);
    Action finish(ConnectResult result);
    Action after_update_failure(StateUpdateError error);

    std::string hsm_;
    Stage stage_ = Stage::Start;
    // What a clean-up under way ends the connect with.
    ConnectResult after_cleanup_;
};

// Whether the reconnect task acts on a connection. Disconnected: yes. Ready: when its
// dispatchers or its keep-alive are unhealthy. Connected, Connecting: no (a connect is
// under way). FailedAuthentication: no (only a clean-up may undo it).
[[nodiscard]] bool needs_reconnect(StateKind kind, bool servers_healthy, bool keep_alive_healthy) noexcept;

// One run of the reconnect task:
//
//   look -> (unhealthy) log -> guarded clean-up -> connect -> (failed) log
class ReconnectFsm {
public:
    enum class Step : std::uint8_t {
        Look,        // report Looked
        Log,         // write `line`, then report Completed
        Disconnect,  // the guarded clean-up; report Disconnected
        Connect,     // report Connected
        Done,
    };
    struct Action {
        Step step = Step::Done;
        dispatcher::LogLine line;
    };

    struct Started {};
    struct Completed {};
    struct Looked {
        StateKind kind = StateKind::Disconnected;
        bool servers_healthy = false;
        bool keep_alive_healthy = false;
    };
    struct Disconnected {
        ConnectResult result;
    };
    struct Connected {
        ConnectResult result;
    };
    using Event = std::variant<Started, Completed, Looked, Disconnected, Connected>;

    // `hsm`: the HSM in its debug form, as the log lines name it.
    explicit ReconnectFsm(std::string hsm) : hsm_(std::move(hsm)) {}

    [[nodiscard]] Action next(Event event);

private:
    enum class Stage : std::uint8_t { Start, Looking, LoggedUnhealthy, Disconnecting, Connecting, LoggedFailure, Finished };

    Action fail(const core::HsmConnectionError& error);

    std::string hsm_;
    Stage stage_ = Stage::Start;
};

}  // namespace velmora::connection
