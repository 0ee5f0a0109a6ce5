#pragma once
// The decisions of a connection's keep-alive worker, without timers or tasks: when to
// send a probe, when to skip a tick and when to give up.
//
// A probe runs on its own and reports its outcome; the machine counts the failed probes
// since the last success (a failure adds one, a success sets the count back to 0) and
// reads the count at each tick, so only the probes that ended before a tick count. Ticks are fixed-delay (a tick missed while the runtime was stalled is
// skipped, not made up in a burst) and no probe starts while the previous one is in
// flight, so a stall never turns into a row of failures. The tick that finds the
// maximum of failures still sends its probe, then the worker gives up.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dispatcher/log_line.hpp"

namespace velmora::dispatcher {

struct KeepAliveSettings {
    std::chrono::nanoseconds period = std::chrono::seconds(3);
    std::uint64_t max_attempts = 3;
};

namespace keep_alive_event {

using TimePoint = std::chrono::steady_clock::time_point;

// The worker starts; `connection_name` is nothing when the connection is already gone.
struct Started {
    TimePoint now;
    std::optional<std::string> connection_name;
};
// A tick fired at `now`.
struct TickFired {
    TimePoint now;
    bool connection_present = true;
};
// The probe in flight has ended: with a success, a failure, or without an outcome (it
// was cancelled), which counts as neither.
struct ProbeEnded {
    enum class Outcome : std::uint8_t { Succeeded, Failed, None };
    Outcome outcome = Outcome::None;
};

}  // namespace keep_alive_event

using KeepAliveEvent = std::variant<keep_alive_event::Started, keep_alive_event::TickFired, keep_alive_event::ProbeEnded>;

struct KeepAliveAction {
    enum class Kind {
        WaitForTick,          // sleep until `next_tick` (after sending a probe when `send_probe`)
        Nothing,              // no action: wait for the next event as before
        GiveUp,               // (after sending a probe when `send_probe`) mark the connection unhealthy,
                              // raise its notifier, fail its pending requests; the worker ends
        EndConnectionDropped, // mark the connection unhealthy (the machine counted a failure); the worker ends
    };

    Kind kind = Kind::Nothing;
    bool send_probe = false;
    keep_alive_event::TimePoint next_tick{};
    LogLines lines{};  // to write before the action, in order
};

class KeepAliveFsm {
public:
    explicit KeepAliveFsm(KeepAliveSettings settings) : settings_(settings) {}

    [[nodiscard]] KeepAliveAction next(KeepAliveEvent event);

    [[nodiscard]] bool probe_in_flight() const noexcept { return probe_in_flight_; }
    // Failed probes since the last success, and a connection found gone.
    [[nodiscard]] std::uint64_t failures() const noexcept { return failures_; }
    [[nodiscard]] bool ended() const noexcept { return ended_; }
    [[nodiscard]] const std::string& connection_name() const noexcept { return name_; }

private:
    KeepAliveAction on(const keep_alive_event::Started& e);
    KeepAliveAction on(const keep_alive_event::TickFired& e);
    KeepAliveAction on(const keep_alive_event::ProbeEnded& e);
    KeepAliveAction end(KeepAliveAction action);
    void log(platform::LogLevel level, LogText text);

    KeepAliveSettings settings_;
    std::string name_;
    bool probe_in_flight_ = false;
    std::uint64_t failures_ = 0;
    bool ended_ = false;
    LogLines lines_;  // of the event being handled
};

}  // namespace velmora::dispatcher
