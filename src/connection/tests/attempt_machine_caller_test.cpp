// The attempt machine's policies for a caller's own loops, without sockets or time: its
// whole attempts, and the resends of one request while its key is refused for too many
// records. Each row a sequence of events and the actions they must give, then the
// outcome and the lines, in order, with their level and target.

#include "connection/attempt_machine.hpp"

#include <gtest/gtest.h>

#include "connection/tests/attempt_machine_drive.hpp"
#include "support/log_capture.hpp"

namespace velmora::connection {
namespace attempt_machine_caller_test {

using namespace std::chrono_literals;
using namespace attempt_event;
using config::RetryAction;
using Kind = AttemptAction::Kind;
using Outcome = AttemptAction::Outcome;
using platform::LogLevel;

constexpr std::string_view kTarget = "caller::target";
constexpr std::uint64_t kHandle = 0x20005;

// An event and the action it must give; `attempt` and `wait` are checked when given.
struct Step {
    AttemptEvent event;
    Kind kind;
    std::optional<std::uint8_t> attempt{};
    std::optional<std::chrono::nanoseconds> wait{};
};

struct Line {
    LogLevel level;
    std::string text;
    friend bool operator==(const Line&, const Line&) = default;
};
std::ostream& operator<<(std::ostream& os, const Line& line) {
    return os << static_cast<int>(line.level) << "|" << line.text;
}

struct Ending {
    Outcome outcome = Outcome::LastResult;
    bool key_exhausted = false;
};

// Drives `machine` from its first action (which must be Send, attempt 1) through the steps;
// every line must go to kTarget. Gives the lines of all the actions, in order.
std::vector<Line> run_steps(AttemptMachine& machine, const std::vector<Step>& steps, Ending ending) {
    std::vector<Line> lines;
    AttemptAction action = machine.start();
    EXPECT_EQ(action.kind, Kind::Send);
    EXPECT_EQ(action.attempt, 1);
    const auto take = [&lines](const AttemptAction& a) {
        for (const auto& line : a.lines) {
            EXPECT_EQ(line.target, kTarget);
            lines.push_back(Line{line.level, std::string(line.text.view())});
        }
    };
    take(action);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_FALSE(machine.finished()) << "finished before the row's last step";
        action = machine.next(steps[i].event);
        take(action);
        EXPECT_EQ(static_cast<int>(action.kind), static_cast<int>(steps[i].kind));
        if (steps[i].attempt) { EXPECT_EQ(action.attempt, *steps[i].attempt); }
        if (steps[i].wait) { EXPECT_EQ(action.wait, *steps[i].wait); }
    }
    EXPECT_EQ(action.kind, Kind::Finish);
    EXPECT_EQ(static_cast<int>(action.outcome), static_cast<int>(ending.outcome));
    EXPECT_EQ(action.key_exhausted, ending.key_exhausted);
    const auto again = machine.next(Slept{});
    EXPECT_EQ(again.kind, Kind::Finish) << "a finished machine stays finished";
    EXPECT_EQ(static_cast<int>(again.outcome), static_cast<int>(ending.outcome));
    EXPECT_EQ(again.key_exhausted, ending.key_exhausted);
    EXPECT_TRUE(again.lines.empty());
    return lines;
}

Ran failed(std::optional<RetryAction> action, bool retries_configured = true) {
    return Ran{.succeeded = false, .retry_action = action, .retries_configured = retries_configured};
}
const Ran kSucceeded{.succeeded = true};

TEST(AttemptMachine, CallerAttemptsFollowTheVerdictAndTheStrategy) {
    const Line calculating{LogLevel::trace, "Calculating duration to wait before retry"};
    const struct {
        std::string name;
        std::vector<Step> steps;
        std::vector<Line> lines;
    } cases[] = {
        {"success at once", {{kSucceeded, Kind::Finish}}, {}},
        {"a success ends it whatever its verdict",
         {{Ran{.succeeded = true, .retry_action = RetryAction::Throttled}, Kind::Finish}}, {}},
        {"a failure without a verdict", {{failed(std::nullopt), Kind::Finish}}, {}},
        {"no strategy", {{failed(RetryAction::Throttled, false), Kind::Finish}},
         {{LogLevel::trace, "No retries configured"}}},
        {"throttled once, then a success",
         {{failed(RetryAction::Throttled), Kind::ComputeWait, 1},
          {WaitComputed{1500ms}, Kind::Sleep, 1, 1500ms},
          {Slept{}, Kind::Send, 2},
          {kSucceeded, Kind::Finish, 2}},
         {calculating, {LogLevel::warn, "Request failed due to Throttled. Waiting 1500ms for retry"}}},
        {"the wait in whole milliseconds",
         {{failed(RetryAction::E2eServerError), Kind::ComputeWait, 1},
          {WaitComputed{2'999'999ns}, Kind::Sleep, 1, 2'999'999ns},
          {Slept{}, Kind::Send, 2},
          {failed(std::nullopt), Kind::Finish}},
         {calculating, {LogLevel::warn, "Request failed due to E2eServerError. Waiting 2ms for retry"}}},
        {"the strategy stops on the second attempt",
         {{failed(RetryAction::ConnectionError), Kind::ComputeWait, 1},
          {WaitComputed{0ns}, Kind::Sleep, 1, 0ns},
          {Slept{}, Kind::Send, 2},
          {failed(RetryAction::E2eResponseProcessing), Kind::ComputeWait, 2},
          {WaitComputed{std::nullopt}, Kind::Finish, 2}},
         {calculating,
          {LogLevel::warn, "Request failed due to ConnectionError. Waiting 0ms for retry"},
          calculating,
          {LogLevel::warn,
           "Retries exhausted after 2 attempt(s) due to Some(E2eResponseProcessing). Will not retry further."}}},
        {"a strategy dropped between two attempts",
         {{failed(RetryAction::Throttled), Kind::ComputeWait, 1},
          {WaitComputed{5ms}, Kind::Sleep},
          {Slept{}, Kind::Send, 2},
          {failed(RetryAction::Throttled, false), Kind::Finish}},
         {calculating, {LogLevel::warn, "Request failed due to Throttled. Waiting 5ms for retry"},
          {LogLevel::trace, "No retries configured"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        AttemptMachine machine = AttemptMachine::for_attempts(kTarget);
        EXPECT_EQ(run_steps(machine, c.steps, {}), c.lines);
    }
}

// A strategy that never stops: attempt 255 is the last, and no wait follows it.
TEST(AttemptMachine, CallerAttemptsEndAtAttempt255BeforeItsWait) {
    test_support::LogCapture logs;
    AttemptMachine machine = AttemptMachine::for_attempts(kTarget);
    const auto driven = testing::drive_to_the_end(machine, machine.start(), failed(RetryAction::Throttled),
                                                  {Kind::Send, Kind::ComputeWait, Kind::Sleep});
    const AttemptAction& action = driven.finish;
    const int attempts = driven.sends;
    const int sleeps = driven.sleeps;
    ASSERT_EQ(action.kind, Kind::Finish);
    EXPECT_EQ(static_cast<int>(action.outcome), static_cast<int>(Outcome::LastResult));
    EXPECT_EQ(attempts, 255);
    EXPECT_EQ(sleeps, 254);
    EXPECT_EQ(machine.attempt(), 255);
    // No full stop at the end of this text.
    EXPECT_EQ(action.lines, (std::vector<dispatcher::LogLine>{
                                {LogLevel::warn, kTarget, "Max retry #255 reached. Will not retry further"}}));
}

UsageLimit usage(bool tracking, bool encrypt = true, std::uint8_t sends = 50) {
    return UsageLimit{.log_target = kTarget,
                      .tracking = tracking,
                      .encrypt = encrypt,
                      .key_handle = kHandle,
                      .sends = sends,
                      .pause = 50ms};
}
// A refusal repaired and paused after, then the next send.
std::vector<Step> repaired_after(UsageRefused refusal, std::uint8_t send) {
    return {{refusal, Kind::Prepare, send},
            {Prepared{}, Kind::Sleep, send, 50ms},
            {Slept{}, Kind::Send, static_cast<std::uint8_t>(send + 1)}};
}
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
Line reset(int n, int of = 50) {
    return {LogLevel::warn, fmt::format("Key with hsm handle 131077 reached its usage limit; reset {} of {}", n, of)};
}

TEST(AttemptMachine, UsageLimitResends) {
    const UsageRefused by_server{.in_answer = false};
    const UsageRefused in_answer{.in_answer = true};
    const struct {
        std::string name;
        UsageLimit limit;
        std::vector<Step> steps;
        Ending ending;
        std::vector<Line> lines;
    } cases[] = {
        {"accepted at once", usage(true), {{Sent{}, Kind::Finish, 1}}, {}, {}},
        {"tracking off: a refusal is the send's own result", usage(false), {{in_answer, Kind::Finish}}, {}, {}},
        {"tracking off: a refusing server alike", usage(false), {{by_server, Kind::Finish}}, {}, {}},
        {"refused by the server once, then accepted", usage(true),
         join({repaired_after(by_server, 1), {{Sent{}, Kind::Finish, 2}}}), {},
         {{LogLevel::trace, "Server responded with TooManyRecords. Retrying with counter at 0"}, reset(1)}},
        {"an encryption refused in its answer twice, then accepted", usage(true),
         join({repaired_after(in_answer, 1), repaired_after(in_answer, 2), {{Sent{}, Kind::Finish, 3}}}), {},
         {{LogLevel::trace, "Encrypt failed with TooManyRecords. Retry count 0"}, reset(1),
          {LogLevel::trace, "Encrypt failed with TooManyRecords. Retry count 1"}, reset(2)}},
        {"a decryption refused in its answer", usage(true, false),
         join({repaired_after(in_answer, 1), {{Sent{}, Kind::Finish}}}), {},
         {{LogLevel::trace, "Decrypt failed with TooManyRecords. Retry count 0"}, reset(1)}},
        {"a failed repair ends it", usage(true), {{in_answer, Kind::Prepare}, {MakeFailed{}, Kind::Finish}},
         {.outcome = Outcome::MakeFailed},
         {{LogLevel::trace, "Encrypt failed with TooManyRecords. Retry count 0"}}},
        {"a send that could not go ends it", usage(true), {{MakeFailed{}, Kind::Finish}},
         {.outcome = Outcome::MakeFailed}, {}},
        {"a send that could not go after a repair", usage(true),
         join({repaired_after(by_server, 1), {{MakeFailed{}, Kind::Finish}}}), {.outcome = Outcome::MakeFailed},
         {{LogLevel::trace, "Server responded with TooManyRecords. Retrying with counter at 0"}, reset(1)}},
        {"an encryption refused at its last send: repaired, paused, then exhausted", usage(true, true, 2),
         join({repaired_after(in_answer, 1),
               {{by_server, Kind::Prepare, 2}, {Prepared{}, Kind::Sleep, 2, 50ms}, {Slept{}, Kind::Finish}}}),
         {.key_exhausted = true},
         {{LogLevel::trace, "Encrypt failed with TooManyRecords. Retry count 0"}, reset(1, 2),
          {LogLevel::trace, "Server responded with TooManyRecords. Retrying with counter at 1"}, reset(2, 2),
          {LogLevel::err, "Encryption failed with TooManyRecords for key with hsm handle: 131077."}}},
        {"a decryption exhausted", usage(true, false, 1),
         {{in_answer, Kind::Prepare}, {Prepared{}, Kind::Sleep}, {Slept{}, Kind::Finish}}, {.key_exhausted = true},
         {{LogLevel::trace, "Decrypt failed with TooManyRecords. Retry count 0"}, reset(1, 1),
          {LogLevel::err, "Decryption failed with TooManyRecords for key with hsm handle: 131077."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        AttemptMachine machine = AttemptMachine::on_usage_limit(c.limit);
        EXPECT_EQ(run_steps(machine, c.steps, c.ending), c.lines);
    }
}

// An HSM that refuses every send: fifty sends, each repaired and paused after, then the
// key exhausted.
TEST(AttemptMachine, UsageLimitEndsAfterItsLastSend) {
    test_support::LogCapture logs;
    AttemptMachine machine = AttemptMachine::on_usage_limit(usage(true));
    AttemptAction action = machine.start();
    int sends = 0;
    int repairs = 0;
    std::vector<std::chrono::nanoseconds> pauses;
    std::size_t resets = 0;
    for (int guard = 0; guard < 10'000 && action.kind != Kind::Finish; ++guard) {
        for (const auto& line : action.lines) resets += line.level == LogLevel::warn ? 1 : 0;
        switch (action.kind) {
            case Kind::Send:
                ++sends;
                action = machine.next(UsageRefused{.in_answer = sends % 2 == 0});
                break;
            case Kind::Prepare:
                ++repairs;
                action = machine.next(Prepared{});
                break;
            case Kind::Sleep:
                pauses.push_back(action.wait);
                action = machine.next(Slept{});
                break;
            default: FAIL() << "unexpected action " << static_cast<int>(action.kind);
        }
    }
    ASSERT_EQ(action.kind, Kind::Finish);
    EXPECT_TRUE(action.key_exhausted);
    EXPECT_EQ(sends, 50);
    EXPECT_EQ(repairs, 50);
    EXPECT_EQ(pauses, std::vector<std::chrono::nanoseconds>(50, 50ms));
    EXPECT_EQ(resets, 50U);
    EXPECT_EQ(action.lines,
              (std::vector<dispatcher::LogLine>{
                  {LogLevel::err, kTarget, "Encryption failed with TooManyRecords for key with hsm handle: 131077."}}));
}

// Below the levels of their lines the policies make none.
TEST(AttemptMachine, CallerPoliciesQuietBelowTheirLevels) {
    test_support::LogCapture logs;
    spdlog::default_logger()->set_level(spdlog::level::critical);
    AttemptMachine attempts = AttemptMachine::for_attempts(kTarget);
    std::vector<AttemptAction> actions{attempts.start()};
    actions.push_back(attempts.next(failed(RetryAction::Throttled)));
    actions.push_back(attempts.next(WaitComputed{1ms}));
    actions.push_back(attempts.next(Slept{}));
    actions.push_back(attempts.next(failed(RetryAction::Throttled)));
    actions.push_back(attempts.next(WaitComputed{std::nullopt}));
    AttemptMachine usage_limit = AttemptMachine::on_usage_limit(usage(true, true, 1));
    actions.push_back(usage_limit.start());
    actions.push_back(usage_limit.next(UsageRefused{}));
    actions.push_back(usage_limit.next(Prepared{}));
    actions.push_back(usage_limit.next(Slept{}));
    EXPECT_EQ(actions.back().kind, Kind::Finish);
    for (const auto& a : actions) EXPECT_TRUE(a.lines.empty());
}

}  // namespace attempt_machine_caller_test
}  // namespace velmora::connection
