/*
 * Tests the keep-alive worker's decisions without threads or real time. The machine gets a start,
 * ticks and the ends of probes, and answers with what to do next: wait for a tick, send a probe,
 * give up or end. Failures are counted when a probe ends but weighed only at the next tick, so
 * giving up always comes with a tick. One test plays a silent HSM second by second, the other
 * steps through short event sequences and also checks the lines the actions carry.
 */
#include "dispatcher/keep_alive_fsm.hpp"

#include <gtest/gtest.h>

#include "dispatcher/tests/written_lines.hpp"

namespace velmora::dispatcher {
namespace keep_alive_fsm_test {

using namespace std::chrono_literals;
using namespace keep_alive_event;
using Kind = KeepAliveAction::Kind;

TimePoint at(std::chrono::seconds s) { return TimePoint{} + s; }

// With these settings ticks fall 3 seconds apart, and the third failure in a row is the one that
// makes the worker give up.
KeepAliveSettings every_3s() { return KeepAliveSettings{.period = 3s, .max_attempts = 3}; }

// The worker's decisions on a virtual clock against a silent HSM: each probe fails
// `probe` seconds after it started. The tick that reads the third failure still sends
// its probe, then gives up.
TEST(KeepAliveFsm, SilentHsmGetsOneMoreProbeOnTheTickThatGivesUp) {
    struct Case {
        const char* name;
        int probe;
        int probes_sent;
        int gave_up_at;
    };
    // With probes of 2 seconds, ticks at 0, 3 and 6 send probes that fail at 2, 5 and 8; the tick
    // at 9 reads three failures, sends the fourth probe and gives up. With 4 seconds, the ticks at
    // 3, 9 and 15 find a probe in flight and are skipped, so probes start at 0, 6 and 12 and fail
    // at 4, 10 and 16, which moves the end to 18.
    const std::vector<Case> cases = {
        {"probes end before the next tick", 2, 4, 9},
        {"probes outlast a tick, which is skipped", 4, 4, 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeepAliveFsm fsm(every_3s());
        KeepAliveAction action = fsm.next(Started{at(0s), "hsm-1"});
        std::optional<int> probe_ends;  // second at which the probe in flight fails
        std::optional<int> gave_up;
        int sent = 0;
        // The bound of 60 is far past both expected ends. It stops the loop if the worker never
        // gives up, and gave_up then stays empty and fails the check below.
        for (int t = 0; t <= 60 && !gave_up; ++t) {
            if (probe_ends && *probe_ends == t) {
                probe_ends.reset();
                // The end of a probe changes only the count. The answer is not stored in action,
                // which must go on holding the tick being waited for.
                EXPECT_EQ(fsm.next(ProbeEnded{ProbeEnded::Outcome::Failed}).kind, Kind::Nothing);
            }
            ASSERT_EQ(action.kind, Kind::WaitForTick);
            // Lets the seconds between ticks pass. The time of the next tick comes from the
            // machine alone, so a wrong one shows up in the totals.
            if (action.next_tick != at(std::chrono::seconds(t))) continue;
            action = fsm.next(TickFired{at(std::chrono::seconds(t)), true});
            if (action.send_probe) {
                ++sent;
                // Cannot overwrite a probe still running, because the machine skips the tick while
                // one is in flight.
                probe_ends = t + c.probe;
            }
            if (action.kind == Kind::GiveUp) gave_up = t;
        }
        EXPECT_EQ(sent, c.probes_sent);
        EXPECT_EQ(gave_up, c.gave_up_at);
        EXPECT_TRUE(fsm.ended());
        // Three and not four: the loop ends at the tick that gives up, so the end of the last
        // probe is never reported.
        EXPECT_EQ(fsm.failures(), 3u);
    }
}

// What one event should lead to. The defaults are the quiet case, so a row names just what
// differs.
struct Expect {
    Kind kind;
    // Compared for every event, so leaving it out asserts that no probe is sent.
    bool send_probe = false;
    std::optional<TimePoint> next_tick{};  // of WaitForTick
    std::optional<std::uint64_t> failures{};  // counted after the event, when given
};

constexpr ProbeEnded kFailed{ProbeEnded::Outcome::Failed};
constexpr ProbeEnded kSucceeded{ProbeEnded::Outcome::Succeeded};
// A probe that ended without saying whether the HSM answered. It frees the worker for the next
// probe but leaves the count as it was.
constexpr ProbeEnded kCancelled{ProbeEnded::Outcome::None};

struct EventAndAction {
    KeepAliveEvent event;
    Expect expect;
};

struct ExpectedLine {
    spdlog::level::level_enum level;
    std::string text;
};

TEST(KeepAliveFsm, EventSequencesGiveTheirActions) {
    struct Case {
        const char* name;
        std::vector<EventAndAction> steps;
        // Lines that must appear among those written. Others do not fail the case, so an empty
        // list checks nothing.
        std::vector<ExpectedLine> logs;
    };
    // A late tick starts a new period from the time it fired: due at 0 and fired at 13, it is
    // followed by 16, with no burst for the ticks missed. A lost connection counts as a failure
    // too, so one failed probe and a tick that finds the connection gone make 2. Once the worker
    // has ended the count is frozen: the success reported afterwards leaves it at 1 rather than
    // setting it to 0.
    const std::vector<Case> cases = {
        {"the first tick fires at once and sends a probe",
         {{Started{at(5s), "hsm-1"}, {Kind::WaitForTick, false, at(5s)}},
          {TickFired{at(5s), true}, {Kind::WaitForTick, true, at(8s), 0}}},
         {}},
        {"no probe while the previous one is in flight",
         {{Started{at(0s), "hsm-1"}, {Kind::WaitForTick, false, at(0s)}},
          {TickFired{at(0s), true}, {Kind::WaitForTick, true, at(3s)}},
          {TickFired{at(3s), true}, {Kind::WaitForTick, false, at(6s)}},
          {kFailed, {.kind = Kind::Nothing, .failures = 1}},
          {TickFired{at(6s), true}, {Kind::WaitForTick, true, at(9s)}}},
         {{spdlog::level::debug, "Keep-alive still in flight for hsm-1; tick skipped."}}},
        {"a tick fired late is followed one period later, not caught up",
         {{Started{at(0s), "hsm-1"}, {Kind::WaitForTick, false, at(0s)}},
          {TickFired{at(13s), true}, {Kind::WaitForTick, true, at(16s)}}},
         {}},
        {"failures below the maximum only count",
         {{Started{at(0s), "hsm-1"}, {Kind::WaitForTick, false, at(0s)}},
          {TickFired{at(0s), true}, {Kind::WaitForTick, true, at(3s)}},
          {kFailed, {.kind = Kind::Nothing, .failures = 1}},
          {TickFired{at(3s), true}, {Kind::WaitForTick, true, at(6s)}},
          {kFailed, {.kind = Kind::Nothing, .failures = 2}},
          {TickFired{at(6s), true}, {Kind::WaitForTick, true, at(9s), 2}}},
         {}},
        {"the maximum gives up after the tick's probe",
         {{Started{at(0s), "hsm-1"}, {Kind::WaitForTick, false, at(0s)}},
          {TickFired{at(0s), true}, {Kind::WaitForTick, true, at(3s)}},
          {kFailed, {Kind::Nothing}},
          {TickFired{at(3s), true}, {Kind::WaitForTick, true, at(6s)}},
          {kFailed, {Kind::Nothing}},
          {TickFired{at(6s), true}, {Kind::WaitForTick, true, at(9s)}},
          {kFailed, {.kind = Kind::Nothing, .failures = 3}},
          {TickFired{at(9s), true}, {Kind::GiveUp, true}}},
         {{spdlog::level::warn,
           "CC000: Maximum keep-alive attempts have been reached for hsm-1. Stopping keep-alive task."}}},
        {"a success sets the count back to 0",
         {{Started{at(0s), "hsm-1"}, {Kind::WaitForTick, false, at(0s)}},
          {TickFired{at(0s), true}, {Kind::WaitForTick, true, at(3s)}},
          {kFailed, {Kind::Nothing}},
          {TickFired{at(3s), true}, {Kind::WaitForTick, true, at(6s)}},
          {kFailed, {.kind = Kind::Nothing, .failures = 2}},
          {TickFired{at(6s), true}, {Kind::WaitForTick, true, at(9s)}},
          {kSucceeded, {.kind = Kind::Nothing, .failures = 0}},
          {TickFired{at(9s), true}, {Kind::WaitForTick, true, at(12s)}},
          {kFailed, {Kind::Nothing}},
          {TickFired{at(12s), true}, {Kind::WaitForTick, true, at(15s)}},
          {kFailed, {.kind = Kind::Nothing, .failures = 2}},
          {TickFired{at(15s), true}, {Kind::WaitForTick, true, at(18s), 2}}},
         {}},
        {"a probe ended without an outcome counts as neither",
         {{Started{at(0s), "hsm-1"}, {Kind::WaitForTick, false, at(0s)}},
          {TickFired{at(0s), true}, {Kind::WaitForTick, true, at(3s)}},
          {kFailed, {Kind::Nothing}},
          {TickFired{at(3s), true}, {Kind::WaitForTick, true, at(6s)}},
          {kCancelled, {.kind = Kind::Nothing, .failures = 1}},
          {TickFired{at(6s), true}, {Kind::WaitForTick, true, at(9s), 1}}},
         {}},
        {"a connection gone at the start ends the worker and counts a failure",
         {{Started{at(0s), std::nullopt}, {.kind = Kind::EndConnectionDropped, .failures = 1}}},
         {{spdlog::level::err, "Exiting keep alive worker as connection to HSM was dropped."}}},
        {"a connection gone at a tick ends the worker without a probe and counts a failure",
         {{Started{at(0s), "hsm-1"}, {Kind::WaitForTick, false, at(0s)}},
          {TickFired{at(0s), true}, {Kind::WaitForTick, true, at(3s)}},
          {kFailed, {Kind::Nothing}},
          {TickFired{at(3s), false}, {.kind = Kind::EndConnectionDropped, .failures = 2}}},
         {{spdlog::level::err, "Failed to send keep-alive as sender is dropped for hsm-1."}}},
        {"an ended worker does nothing more",
         {{Started{at(0s), "hsm-1"}, {Kind::WaitForTick, false, at(0s)}},
          {TickFired{at(0s), false}, {Kind::EndConnectionDropped}},
          {kSucceeded, {.kind = Kind::Nothing, .failures = 1}},
          {TickFired{at(3s), true}, {Kind::Nothing}}},
         {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The machine returns its lines in the action instead of logging them, so they are
        // gathered here over the whole case.
        testing::WrittenLines written;
        KeepAliveFsm fsm(every_3s());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Expect& want = c.steps[i].expect;
            const KeepAliveAction got = fsm.next(c.steps[i].event);
            written.add(got.lines);
            // An ASSERT, since later steps build on this one. It leaves the whole test, so the
            // cases after a failing one do not run.
            ASSERT_EQ(got.kind, want.kind);
            EXPECT_EQ(got.send_probe, want.send_probe);
            // The time has a meaning only while the worker waits, so it is not compared for other
            // kinds.
            if (want.kind == Kind::WaitForTick) {
                EXPECT_EQ(got.next_tick, want.next_tick);
            }
            // Read from the machine after the event, so it includes what the event itself added.
            if (want.failures) {
                EXPECT_EQ(fsm.failures(), *want.failures);
            }
        }
        // Checked after the last step, so a row fixes that a line was written at its level, but
        // not by which step.
        for (const auto& line : c.logs) EXPECT_TRUE(written.contains(line.level, line.text)) << line.text;
    }
}

}  // namespace keep_alive_fsm_test
}  // namespace velmora::dispatcher
