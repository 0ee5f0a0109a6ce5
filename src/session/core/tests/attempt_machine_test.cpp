// The request driver's attempt decisions without sockets, timers or a runtime: each row a
// sequence of events and the actions they must give, then the outcome, the key's record
// and the lines written.

#include "connection/attempt_machine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connection/lifecycle_fsm.hpp"
#include "connection/tests/attempt_machine_drive.hpp"
#include "session/core/request_driver.hpp"
#include "session/records/hsm_key.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace attempt_machine_test {

using namespace std::chrono_literals;
using namespace connection::attempt_event;
using connection::AttemptAction;
using connection::AttemptEvent;
using connection::AttemptMachine;
using config::RetryAction;
using ::testing::ElementsAreArray;
using Kind = AttemptAction::Kind;
using Outcome = AttemptAction::Outcome;
using platform::LogLevel;

constexpr std::uint32_t kThrottled = 187;
constexpr std::uint32_t kInvalidObject = 168;
constexpr std::uint32_t kKeyNotFound = 208;
constexpr std::uint32_t kKeyAccessDenied = 198;
constexpr std::uint32_t kFunctionFailed = 192;

Chosen chosen(std::string name) {
    return Chosen{[name] { return name; }};
}
Sent answered(std::uint32_t status, std::optional<RetryAction> action = std::nullopt) {
    return Sent{.status = status, .retry_action = action};
}
Sent failed(RetryAction action, bool handed_over = true, std::string text = "connection dropped") {
    return Sent{.status = std::nullopt, .retry_action = action, .handed_over = handed_over, .error_text = std::move(text)};
}
Sent without_strategy(Sent sent) {
    sent.retries_configured = false;
    return sent;
}

// An event and the action it must give; `attempt` and `wait` are checked when given.
struct Step {
    AttemptEvent event;
    Kind kind;
    std::optional<std::uint8_t> attempt{};
    std::optional<std::chrono::nanoseconds> wait{};
    bool keep_answer = false;
};

// One turn from a chosen connection to its send.
std::vector<Step> up_to_send(const std::string& name) {
    return {{chosen(name), Kind::Make}, {Made{}, Kind::Send}};
}
// A retry after a send with a retry action: the wait, the metric, the sleep, the next choice.
std::vector<Step> retry_after(Sent sent, std::uint8_t attempt, std::chrono::nanoseconds wait) {
    return {{std::move(sent), Kind::ComputeWait, attempt},
            {WaitComputed{wait}, Kind::ChargeErrorMetric},
            {MetricCharged{}, Kind::Sleep, attempt, wait},
            {Slept{}, Kind::Choose, static_cast<std::uint8_t>(attempt + 1)}};
}
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct Case {
    std::string name;
    RequestSafety safety;
    std::vector<std::uint32_t> key_nodes;  // a one-key request on a persistent key held by these; empty: any connection
    std::vector<Step> steps;
    Outcome outcome;
    std::vector<std::uint32_t> nodes_after{};
};

std::shared_ptr<PersistentHsmKey> key_on(const std::vector<std::uint32_t>& nodes) {
    auto key = std::make_shared<PersistentHsmKey>();
    key->hsm_handle = handle_to_bytes(0x11);
    for (auto n : nodes) key->available_nodes.insert(n);
    return key;
}

// Drives the machine through the row's steps; the outcome is the last step's Finish.
void run_case(const Case& c, test_support::LogCapture* logs = nullptr) {
    auto key = key_on(c.key_nodes);
    PersistentKeyHolders holders(c.key_nodes.empty() ? nullptr : key.get());
    AttemptMachine machine = AttemptMachine::for_session(c.safety, holders.held(), false, kSessionLogTarget);
    AttemptAction action = machine.start();
    ASSERT_EQ(action.kind, Kind::Choose);
    ASSERT_EQ(action.attempt, 1);
    std::vector<dispatcher::LogLine> lines = action.lines;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        ASSERT_FALSE(machine.finished()) << "finished before the row's last step";
        const Step& step = c.steps[i];
        action = machine.next(step.event);
        lines.insert(lines.end(), action.lines.begin(), action.lines.end());
        ASSERT_EQ(static_cast<int>(action.kind), static_cast<int>(step.kind));
        if (step.attempt) { EXPECT_EQ(action.attempt, *step.attempt); }
        if (step.wait) { EXPECT_EQ(action.wait, *step.wait); }
        if (action.kind == Kind::Choose) { EXPECT_EQ(action.keep_answer, step.keep_answer); }
    }
    ASSERT_EQ(action.kind, Kind::Finish);
    EXPECT_EQ(static_cast<int>(action.outcome), static_cast<int>(c.outcome));
    EXPECT_TRUE(machine.finished());
    const auto again = machine.next(Slept{});
    EXPECT_EQ(again.kind, Kind::Finish) << "a finished machine stays finished";
    EXPECT_EQ(static_cast<int>(again.outcome), static_cast<int>(c.outcome));
    if (!c.key_nodes.empty()) { EXPECT_EQ(key->available_nodes.snapshot(), c.nodes_after); }
    if (logs != nullptr) {
        dispatcher::write_lines(lines);
    }
}

TEST(AttemptMachine, Sequences) {
    const auto R = RequestSafety::Repeatable;
    const auto N = RequestSafety::NotRepeatable;
    const auto a = [] { return up_to_send("hsm-a:1792"); };
    const auto b = [] { return up_to_send("hsm-b:1792"); };
    const std::vector<Case> cases = {
        {"success first try", R, {}, join({a(), {{answered(0), Kind::Finish}}}), Outcome::LastResult},
        {"throttled, then answered", N, {},
         join({a(), retry_after(answered(kThrottled, RetryAction::Throttled), 1, 20ms), b(), {{answered(0), Kind::Finish}}}),
         Outcome::LastResult},
        {"retries exhausted on the third attempt", R, {},
         join({a(), retry_after(failed(RetryAction::ConnectionError), 1, 10ms), a(),
               retry_after(failed(RetryAction::ConnectionError), 2, 20ms), a(),
               {{failed(RetryAction::ConnectionError), Kind::ComputeWait, 3}, {WaitComputed{std::nullopt}, Kind::Finish}}}),
         Outcome::LastResult},
        {"not repeatable, connection lost after the hand-over", N, {},
         join({a(), {{failed(RetryAction::ConnectionError, true), Kind::Finish}}}), Outcome::LastResult},
        {"not repeatable, not connected before the hand-over", N, {},
         join({a(), retry_after(failed(RetryAction::ConnectionError, false), 1, 5ms), b(), {{answered(0), Kind::Finish}}}),
         Outcome::LastResult},
        {"repeatable, connection lost after the hand-over", R, {},
         join({a(), retry_after(failed(RetryAction::ConnectionError, true), 1, 5ms), b(), {{answered(0), Kind::Finish}}}),
         Outcome::LastResult},
        {"not repeatable, answer unreadable", N, {},
         join({a(), {{failed(RetryAction::E2eResponseProcessing), Kind::Finish}}}), Outcome::LastResult},
        {"not repeatable, server end of the channel broken", N, {},
         join({a(), retry_after(failed(RetryAction::E2eServerError), 1, 5ms), b(), {{answered(0), Kind::Finish}}}),
         Outcome::LastResult},
        {"no strategy: one attempt whatever the answer", R, {},
         join({a(), {{without_strategy(answered(kThrottled, RetryAction::Throttled)), Kind::Finish}}}),
         Outcome::LastResult},
        {"an answer the decision does not retry", R, {}, join({a(), {{answered(kFunctionFailed), Kind::Finish}}}),
         Outcome::LastResult},
        {"choice failure", R, {}, {{ChoiceFailed{}, Kind::Finish}}, Outcome::ChoiceFailed},
        {"maker failure", R, {}, {{chosen("hsm-a:1792"), Kind::Make}, {MakeFailed{}, Kind::Finish}}, Outcome::MakeFailed},
        {"choice failure on a retry gives the choice error", R, {},
         join({a(), retry_after(answered(kThrottled, RetryAction::Throttled), 1, 5ms), {{ChoiceFailed{}, Kind::Finish}}}),
         Outcome::ChoiceFailed},
        {"key lacking on one node, found on another", N, {5, 9},
         join({a(),
               {{answered(kKeyNotFound), Kind::ReadNode}, {NodeRead{5}, Kind::Choose, 1, std::nullopt, true}},
               b(),
               {{answered(0), Kind::Finish}}}),
         Outcome::LastResult, {9}},
        {"invalid object alike", R, {5, 9},
         join({a(),
               {{answered(kInvalidObject), Kind::ReadNode}, {NodeRead{9}, Kind::Choose, 1, std::nullopt, true}},
               b(),
               {{answered(0), Kind::Finish}}}),
         Outcome::LastResult, {5}},
        {"key lacking on every holder: the last lacking answer stands", N, {5, 9},
         join({a(),
               {{answered(kKeyNotFound), Kind::ReadNode}, {NodeRead{5}, Kind::Choose, 1, std::nullopt, true}},
               b(),
               {{answered(kKeyNotFound), Kind::ReadNode},
                {NodeRead{9}, Kind::Choose, 1, std::nullopt, true},
                {ChoiceFailed{}, Kind::Finish}}}),
         Outcome::KeptAnswer, {}},
        {"a kept lacking answer outlives a retry", R, {5, 9},
         join({a(),
               {{answered(kKeyNotFound), Kind::ReadNode}, {NodeRead{5}, Kind::Choose, 1, std::nullopt, true}},
               b(), retry_after(answered(kThrottled, RetryAction::Throttled), 1, 5ms),
               {{ChoiceFailed{}, Kind::Finish}}}),
         Outcome::KeptAnswer, {9}},
        {"key lacking, node unknown: no drop, no resend", N, {5},
         join({a(), {{answered(kKeyNotFound), Kind::ReadNode}, {NodeRead{std::nullopt}, Kind::Finish}}}),
         Outcome::LastResult, {5}},
        {"key lacking on a node the record does not name", N, {5},
         join({a(), {{answered(kKeyNotFound), Kind::ReadNode}, {NodeRead{7}, Kind::Finish}}}), Outcome::LastResult,
         {5}},
        {"access denied: the key is there", N, {5, 9}, join({a(), {{answered(kKeyAccessDenied), Kind::Finish}}}),
         Outcome::LastResult, {5, 9}},
        {"another refusal keeps the node", R, {5}, join({a(), {{answered(kFunctionFailed), Kind::Finish}}}),
         Outcome::LastResult, {5}},
        {"key lacking without a persistent key: no node read", R, {},
         join({a(), {{answered(kKeyNotFound), Kind::Finish}}}), Outcome::LastResult},
        {"a connection error never reads the node", R, {5},
         join({a(), retry_after(failed(RetryAction::ConnectionError), 1, 5ms), b(), {{answered(0), Kind::Finish}}}),
         Outcome::LastResult, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_case(c);
    }
}

// The lines of a throttled attempt answered on the next, in order, as the driver writes them.
TEST(AttemptMachine, LinesOfARetryInOrder) {
    test_support::LogCapture logs;
    const auto steps = join({up_to_send("hsm-a:1792"),
                             {{answered(kThrottled, RetryAction::Throttled), Kind::ComputeWait},
                              {WaitComputed{1500ms}, Kind::ChargeErrorMetric},
                              {MetricCharged{"no metrics here"}, Kind::Sleep},
                              {Slept{}, Kind::Choose}},
                             up_to_send("hsm-b:1792"),
                             {{answered(0), Kind::Finish}}});
    run_case(Case{"throttled", RequestSafety::Repeatable, {}, steps, Outcome::LastResult}, &logs);
    EXPECT_THAT(logs.lines(),
                ElementsAreArray(std::vector<std::string>{"trace|Getting a connection to the HSM (attempt 1)",
                            "trace|Generating a request packet to send over e2e",
                            "debug|Sending request over e2e to connection: hsm-a:1792",
                            "trace|Determining if response should be retried",
                            "trace|Calculating duration to wait before retry",
                            "trace|Tracking an error metric on hsm-a:1792",
                            "debug|Failed to fetch metrics with error: no metrics here",
                            "warning|Throttling request on hsm-a:1792 and waiting 1500ms for retry #1. For more "
                            "information, refer to the Tarsel Velmora user guide's troubleshooting section on receiving "
                            "messages indicating an HSM is throttled.",
                            "trace|Getting a connection to the HSM (attempt 2)",
                            "trace|Generating a request packet to send over e2e",
                            "debug|Sending request over e2e to connection: hsm-b:1792",
                            "trace|Determining if response should be retried"}));
}

// The last line of each way a request ends, with what it names.
TEST(AttemptMachine, EndingLines) {
    const struct {
        std::string name;
        RequestSafety safety;
        std::vector<std::uint32_t> key_nodes;
        std::vector<Step> steps;
        Outcome outcome;
        std::vector<std::uint32_t> nodes_after;
        std::vector<std::string> last_lines;
    } cases[] = {
        {"retries exhausted", RequestSafety::Repeatable, {},
         join({up_to_send("hsm-a:1792"),
               {{failed(RetryAction::E2eServerError), Kind::ComputeWait}, {WaitComputed{std::nullopt}, Kind::Finish}}}),
         Outcome::LastResult, {},
         {"trace|Calculating duration to wait before retry",
          "warning|Retries exhausted after 1 attempt(s) due to E2eServerError on hsm-a:1792. Will not retry further."}},
        {"not retried", RequestSafety::NotRepeatable, {},
         join({up_to_send("hsm-a:1792"), {{failed(RetryAction::ConnectionError, true, "lost it"), Kind::Finish}}}),
         Outcome::LastResult, {},
         {"trace|Determining if response should be retried",
          "debug|Request will not be retried due to connection error: lost it"}},
        {"no strategy", RequestSafety::Repeatable, {},
         join({up_to_send("hsm-a:1792"), {{without_strategy(answered(0)), Kind::Finish}}}), Outcome::LastResult, {},
         {"debug|Sending request over e2e to connection: hsm-a:1792", "trace|No retries configured"}},
        {"a node dropped", RequestSafety::Repeatable, {5},
         join({up_to_send("hsm-a:1792"),
               {{answered(kKeyNotFound), Kind::ReadNode},
                {NodeRead{5}, Kind::Choose, 1, std::nullopt, true},
                {ChoiceFailed{}, Kind::Finish}}}),
         Outcome::KeptAnswer, {},
         {"info|Key 17 is not on hsm-a:1792; node 5 dropped from its available nodes",
          "trace|Getting a connection to the HSM (attempt 1)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        run_case(Case{c.name, c.safety, c.key_nodes, c.steps, c.outcome, c.nodes_after}, &logs);
        const auto all = logs.lines();
        ASSERT_GE(all.size(), c.last_lines.size());
        EXPECT_THAT(std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(c.last_lines.size()), all.end()),
                    ElementsAreArray(c.last_lines));
    }
}

TEST(AttemptMachine, RetryLineByAction) {
    const struct {
        RetryAction action;
        std::string line;
    } cases[] = {
        {RetryAction::ConnectionError, "Request failed due to connection error on hsm-a:1792 waiting 250ms for retry #1"},
        {RetryAction::E2eResponseProcessing,
         "Request failed due to E2E response processing error on hsm-a:1792 waiting 250ms for retry #1"},
        {RetryAction::E2eServerError, "Request failed due to E2E server error on hsm-a:1792 waiting 250ms for retry #1"},
        {RetryAction::Throttled,
         "Throttling request on hsm-a:1792 and waiting 250ms for retry #1. For more information, refer to the Tarsel "
         "Velmora user guide's troubleshooting section on receiving messages indicating an HSM is throttled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(config::retry_action_name(c.action));
        test_support::LogCapture logs;
        AttemptMachine machine = AttemptMachine::for_session(RequestSafety::Repeatable, nullptr, false, kSessionLogTarget);
        (void)machine.start();
        (void)machine.next(chosen("hsm-a:1792"));
        (void)machine.next(Made{});
        ASSERT_EQ(machine.next(failed(c.action)).kind, Kind::ComputeWait);
        ASSERT_EQ(machine.next(WaitComputed{250ms}).kind, Kind::ChargeErrorMetric);
        const auto sleep = machine.next(MetricCharged{});
        ASSERT_EQ(sleep.kind, Kind::Sleep);
        EXPECT_EQ(sleep.lines, (std::vector<dispatcher::LogLine>{{LogLevel::warn, kSessionLogTarget, c.line}}));
    }
}

// A strategy that never stops: the attempt after retry #255 is not made.
TEST(AttemptMachine, MaxRetryEndsAfterAttempt255) {
    test_support::LogCapture logs;
    AttemptMachine machine = AttemptMachine::for_session(RequestSafety::Repeatable, nullptr, false, kSessionLogTarget);
    const auto driven = connection::testing::drive_to_the_end(
        machine, machine.start(), answered(kThrottled, RetryAction::Throttled),
        {Kind::Choose, Kind::Make, Kind::Send, Kind::ComputeWait, Kind::ChargeErrorMetric, Kind::Sleep});
    const AttemptAction& action = driven.finish;
    const int sends = driven.sends;
    const int sleeps = driven.sleeps;
    ASSERT_EQ(action.kind, Kind::Finish);
    EXPECT_EQ(static_cast<int>(action.outcome), static_cast<int>(Outcome::LastResult));
    EXPECT_EQ(sends, 255);
    EXPECT_EQ(sleeps, 255);
    EXPECT_EQ(machine.attempt(), 255);
    EXPECT_EQ(action.lines, (std::vector<dispatcher::LogLine>{
                                {LogLevel::warn, kSessionLogTarget, "Max retry #255 reached. Will not retry further."}}));
}

// Below the debug level a request answered at once makes no line and never asks the
// connection's name.
TEST(AttemptMachine, QuietLevelsMakeNoLines) {
    test_support::LogCapture logs;
    spdlog::default_logger()->set_level(spdlog::level::info);
    int asked = 0;
    AttemptMachine machine = AttemptMachine::for_session(RequestSafety::Repeatable, nullptr, false, kSessionLogTarget);
    std::vector<AttemptAction> actions;
    actions.push_back(machine.start());
    actions.push_back(machine.next(Chosen{[&asked] {
        ++asked;
        return std::string("hsm-a:1792");
    }}));
    actions.push_back(machine.next(Made{}));
    actions.push_back(machine.next(answered(0)));
    EXPECT_EQ(actions.back().kind, Kind::Finish);
    for (const auto& a : actions) EXPECT_TRUE(a.lines.empty());
    EXPECT_EQ(asked, 0);
}

// One given connection: its request is prepared and made once, and only a throttled answer
// waits and goes again, on the same connection, with no error metric and no new choice.
TEST(AttemptMachine, GivenConnectionRetriesOnlyThrottled) {
    constexpr std::string_view kTarget = connection::kHsmConnectionImplLogTarget;
    const std::string hl001_1 =
        "HL001: Throttling request and waiting 30ms for retry #1 on hsm-a:1792. For more information, refer to the "
        "Tarsel Velmora user guide\u2019s troubleshooting section on receiving messages indicating an HSM is throttled.";
    const std::string hl001_2 =
        "HL001: Throttling request and waiting 30ms for retry #2 on hsm-a:1792. For more information, refer to the "
        "Tarsel Velmora user guide\u2019s troubleshooting section on receiving messages indicating an HSM is throttled.";
    const struct {
        std::string name;
        bool prepares;
        std::vector<Step> steps;
        Outcome outcome;
        std::vector<std::string> lines;
    } cases[] = {
        {"answered at once", false, {{Made{}, Kind::Send}, {answered(0), Kind::Finish}}, Outcome::LastResult, {}},
        {"a step before the request", true,
         {{Prepared{}, Kind::Make}, {Made{}, Kind::Send}, {answered(0), Kind::Finish}}, Outcome::LastResult, {}},
        {"the step fails", true, {{MakeFailed{}, Kind::Finish}}, Outcome::MakeFailed, {}},
        {"throttled twice, then answered", false,
         {{Made{}, Kind::Send},
          {answered(kThrottled, RetryAction::Throttled), Kind::ComputeWait, 1},
          {WaitComputed{30ms}, Kind::Sleep, 1, 30ms},
          {Slept{}, Kind::Send},
          {answered(kThrottled, RetryAction::Throttled), Kind::ComputeWait, 2},
          {WaitComputed{30ms}, Kind::Sleep, 2, 30ms},
          {Slept{}, Kind::Send},
          {answered(0), Kind::Finish}},
         Outcome::LastResult, {hl001_1, hl001_2}},
        {"throttled until the strategy gives no wait", false,
         {{Made{}, Kind::Send},
          {answered(kThrottled, RetryAction::Throttled), Kind::ComputeWait, 1},
          {WaitComputed{std::nullopt}, Kind::Finish}},
         Outcome::LastResult, {"Retries exhausted after 1 attempt(s) due to Throttled on hsm-a:1792. Will not retry further."}},
        {"a connection error is not retried", false,
         {{Made{}, Kind::Send}, {failed(RetryAction::ConnectionError), Kind::ComputeWait, 1}, {WaitComputed{30ms}, Kind::Finish}},
         Outcome::LastResult, {}},
        {"a connection error once the strategy gives no wait", false,
         {{Made{}, Kind::Send}, {failed(RetryAction::ConnectionError), Kind::ComputeWait, 1}, {WaitComputed{std::nullopt}, Kind::Finish}},
         Outcome::LastResult,
         {"Retries exhausted after 1 attempt(s) due to ConnectionError on hsm-a:1792. Will not retry further."}},
        {"no strategy", false, {{Made{}, Kind::Send}, {without_strategy(answered(kThrottled, RetryAction::Throttled)), Kind::Finish}},
         Outcome::LastResult, {}},
        {"no verdict", false, {{Made{}, Kind::Send}, {answered(kFunctionFailed), Kind::Finish}}, Outcome::LastResult, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        AttemptMachine machine = AttemptMachine::on_connection(c.prepares);
        AttemptAction action = machine.start([] { return std::string("hsm-a:1792"); });
        EXPECT_EQ(action.kind, c.prepares ? Kind::Prepare : Kind::Make);
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            action = machine.next(c.steps[i].event);
            for (const auto& line : action.lines) {
                EXPECT_EQ(line.target, kTarget);
                lines.emplace_back(line.text.view());
            }
            ASSERT_EQ(static_cast<int>(action.kind), static_cast<int>(c.steps[i].kind));
            if (c.steps[i].attempt) { EXPECT_EQ(action.attempt, *c.steps[i].attempt); }
            if (c.steps[i].wait) { EXPECT_EQ(action.wait, *c.steps[i].wait); }
        }
        EXPECT_EQ(static_cast<int>(action.outcome), static_cast<int>(c.outcome));
        EXPECT_EQ(lines, c.lines);
    }
}

// On the given connection a plain channel's request goes once, and a first send that found
// nothing connected ends the request unless the route retries it: no strategy is asked.
TEST(AttemptMachine, GivenConnectionOnceOrUnsentEndsWithoutAskingTheStrategy) {
    const std::string exhausted = "Retries exhausted after 1 attempt(s) due to ConnectionError on hsm-a:1792. Will not retry further.";
    const struct {
        std::string name;
        bool once;
        bool retries_unsent;
        std::vector<Step> steps;
        std::vector<std::string> lines;
    } cases[] = {
        {"a plain request throttled goes once", true, false,
         {{Made{}, Kind::Send}, {answered(kThrottled, RetryAction::Throttled), Kind::Finish}}, {}},
        {"a first send with nothing connected ends it", false, false,
         {{Made{}, Kind::Send}, {failed(RetryAction::ConnectionError, false), Kind::Finish}}, {}},
        {"a route that retries it asks the strategy", false, true,
         {{Made{}, Kind::Send}, {failed(RetryAction::ConnectionError, false), Kind::ComputeWait, 1},
          {WaitComputed{std::nullopt}, Kind::Finish}},
         {exhausted}},
        {"a later send with nothing connected asks the strategy", false, false,
         {{Made{}, Kind::Send},
          {answered(kThrottled, RetryAction::Throttled), Kind::ComputeWait, 1},
          {WaitComputed{30ms}, Kind::Sleep, 1, 30ms},
          {Slept{}, Kind::Send},
          {failed(RetryAction::Throttled, false), Kind::ComputeWait, 2}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        AttemptMachine machine = AttemptMachine::on_connection(false, c.once, c.retries_unsent);
        AttemptAction action = machine.start([] { return std::string("hsm-a:1792"); });
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            action = machine.next(c.steps[i].event);
            for (const auto& line : action.lines) {
                if (line.level == LogLevel::warn && line.text.view().rfind("HL001", 0) != 0) lines.emplace_back(line.text.view());
            }
            ASSERT_EQ(static_cast<int>(action.kind), static_cast<int>(c.steps[i].kind));
            if (c.steps[i].attempt) { EXPECT_EQ(action.attempt, *c.steps[i].attempt); }
        }
        EXPECT_EQ(lines, c.lines);
    }
}

// On the given connection a strategy that never stops ends after the send of retry #255.
TEST(AttemptMachine, GivenConnectionMaxRetryEndsAfterResend255) {
    AttemptMachine machine = AttemptMachine::on_connection();
    const auto driven = connection::testing::drive_to_the_end(
        machine, machine.start([] { return std::string("hsm-a:1792"); }), answered(kThrottled, RetryAction::Throttled),
        {Kind::Make, Kind::Send, Kind::ComputeWait, Kind::Sleep});
    const AttemptAction& action = driven.finish;
    const int sends = driven.sends;
    EXPECT_EQ(sends, 256);
    EXPECT_EQ(action.lines, (std::vector<dispatcher::LogLine>{{LogLevel::warn, connection::kHsmConnectionImplLogTarget,
                                                               "Max retry #255 reached. Will not retry further."}}));
}

}  // namespace attempt_machine_test
}  // namespace velmora::session
