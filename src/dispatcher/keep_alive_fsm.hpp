#pragma once
// The decisions of a connection's keep-alive worker, without timers or tasks: when to
// send a probe, when to skip a tick and when to give up.
//
// A probe runs on its own and counts its outcome in the connection's failure counter
// (a failure adds one, a success sets it back to 0); the worker reads the counter at
// each tick. Ticks are fixed-delay (a tick missed while the runtime was stalled is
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
// A tick fired at `now`; `failures` is the counter as the probes left it.
struct TickFired {
    TimePoint now;
    bool connection_present = true;
    std::uint64_t failures = 0;
};
// The probe in flight has ended (its outcome is in the counter).
struct ProbeEnded {};

}  // namespace keep_alive_event

using KeepAliveEvent = std::variant<keep_alive_event::Started, keep_alive_event::TickFired, keep_alive_event::ProbeEnded>;

struct KeepAliveAction {
    enum class Kind {
        WaitForTick,          // sleep until `next_tick` (after sending a probe when `send_probe`)
        Nothing,              // no action: wait for the next event as before
        GiveUp,               // (after sending a probe when `send_probe`) mark the connection unhealthy,
                              // raise its notifier, fail its pending requests; the worker ends
        EndConnectionDropped, // count a failure, mark the connection unhealthy; the worker ends
    };

    Kind kind = Kind::Nothing;
    bool send_probe = false;
    keep_alive_event::TimePoint next_tick{};
    std::vector<LogLine> lines{};  // to write before the action, in order
};

class KeepAliveFsm {
public:
    explicit KeepAliveFsm(KeepAliveSettings settings) : settings_(settings) {}

    [[nodiscard]] KeepAliveAction next(KeepAliveEvent event);

    [[nodiscard]] bool probe_in_flight() const noexcept { return probe_in_flight_; }
    [[nodiscard]] bool ended() const noexcept { return ended_; }
    [[nodiscard]] const std::string& connection_name() const noexcept { return name_; }

private:
    KeepAliveAction on(const keep_alive_event::Started& e);
    KeepAliveAction on(const keep_alive_event::TickFired& e);
    KeepAliveAction on(const keep_alive_event::ProbeEnded& e);
    KeepAliveAction end(KeepAliveAction action);
    void log(platform::LogLevel level, std::string text);

    KeepAliveSettings settings_;
    std::string name_;
    bool probe_in_flight_ = false;
    bool ended_ = false;
    std::vector<LogLine> lines_;  // of the event being handled
};

}  // namespace velmora::dispatcher
