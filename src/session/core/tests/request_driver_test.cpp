// The request driver over scripted sends: which outcomes are tried again for which kind of
// request, what each retry records and logs, how the loop ends, and what it returns.

#include "session/core/request_driver.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "codec/random_commands.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/generate_random.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/tests/session_fixtures.hpp"

namespace velmora::session {
namespace request_driver_test {

using namespace std::chrono_literals;
using connection::retry_permitted;
using connection::retry_wait_text;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using core::HsmConnectionErrorKind;
using spdlog::level::debug;
using spdlog::level::trace;
using spdlog::level::warn;
using fixtures::answer;
using fixtures::dropped;
using fixtures::garbled;
using fixtures::server_channel_broken;
using fixtures::FixedRetry;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;
using Op = GenerateRandomError;

// The test records' failures: the request's and the answer's are the operation's error
// already; the choice and the connection read the standard way.
Op as_it_is(CommandFailure<Op, Op> failure) {
    // The handlers go by position: the two that take the operation's error, then the failed
    // choice, then the failed connection.
    return failure.read([](Op e) { return e; }, [](Op e) { return e; }, standard_choice_error, standard_connection_error);
}

// The driver has to read the first status as throttling, which it tries again when a strategy
// allows; the second must come back to the caller after one send.
constexpr std::uint32_t kThrottledStatus = 187;
constexpr std::uint32_t kAuditLogFullStatus = 261;

// The test's command: one fixed request, and the HSM's answer as it came, so that a test
// reads what the loop returned. `calls` counts its requests; the one numbered `fails_on`
// fails; `internal_choice` reads a failed choice as an internal error.
struct Raw {
    // Shared, because the command is handed over to the driver by value while the test still has
    // to read the count afterwards. When it is null nothing is counted and fails_on has no effect.
    std::shared_ptr<int> calls{};
    // Counting starts at 1, so the default 0 matches no request.
    int fails_on = 0;
    bool internal_choice = false;
};
// The traits are a compile-time constant of the record type, so safety and the reading of a failed
// choice are template parameters; drive_on picks the instantiation from run-time values.
template <RequestSafety Safety, bool InternalChoice>
struct RawCommand {
    using Error = Op;
    static constexpr CommandTraits kTraits{.safety = Safety};
    Raw raw;
    [[nodiscard]] std::expected<marshaling::HsmRequest, Op> request(std::uint32_t) const {
        // The count goes up before it is compared. With fails_on 2 the first request raises it to
        // 1 and is built, and the second raises it to 2 and fails.
        if (raw.calls && ++*raw.calls == raw.fails_on) return std::unexpected(Op(GenerateRandomErrorKind::BadArguments));
        return marshaling::HsmRequest{};
    }
    [[nodiscard]] std::expected<marshaling::HsmResponse, Op> answer(marshaling::HsmResponse response) const {
        // The status is not judged here, so a throttled answer that the driver gives up on reaches
        // the test as a value and not as an error.
        return response;
    }
    static Op error(CommandFailure<Op, Op> failure) {
        // The two readings of a failed choice can be told apart by their text: a lost provider
        // gives "Internal(ProviderDisconnected)" here and "Device(Disconnected)" the standard way.
        if constexpr (InternalChoice) {
            return failure.read([](Op e) { return e; }, [](Op e) { return e; },
                                [](GetHsmConnectionError e) { return core::internal_error<Op>(std::move(e)); },
                                standard_connection_error);
        } else {
            return as_it_is(std::move(failure));
        }
    }
};

// The answer together with the connection the driver says it came from, which tests compare with
// the nodes the script saw.
struct Answered {
    marshaling::HsmResponse response;
    std::shared_ptr<connection::HsmConnection> connection;
};

// Runs one command to its end on the fixture and flattens the driver's reply into Answered; an
// error is passed on unchanged.
template <RequestSafety Safety, bool InternalChoice>
std::expected<Answered, Op> run_raw(SessionFixture& fx, const DriverIo& io, BreltonSession& s, RequestTarget target,
                                    Raw raw) {
    auto ran = fx.run(run_session_request(s.internal(), std::move(target), RawCommand<Safety, InternalChoice>{raw}, io));
    if (!ran) return std::unexpected(std::move(ran.error()));
    return Answered{std::move(ran->value), std::move(ran->connection)};
}

std::expected<Answered, Op> drive_on(SessionFixture& fx, const ScriptedIo& io, BreltonSession& s, RequestSafety safety,
                                     RequestTarget target = AnyConnection{}, Raw raw = {}) {
    using enum RequestSafety;
    // This is asked first, so a test that wants the internal reading gets a repeatable command
    // whatever safety it passed.
    if (raw.internal_choice) return run_raw<Repeatable, true>(fx, io.io(), s, std::move(target), raw);
    if (safety == NotRepeatable) return run_raw<NotRepeatable, false>(fx, io.io(), s, std::move(target), raw);
    return run_raw<Repeatable, false>(fx, io.io(), s, std::move(target), raw);
}

// Each test gets its own fixture with hsm-a as its node and its own script, but the rows of a
// table inside a test share both. Rows that look at logs therefore clear them before the run, rows
// that count errors take a difference, and each row sets its script anew before it counts sends.
class DriverTest : public ::testing::Test {
protected:
    std::expected<Answered, Op> drive(BreltonSession& s, RequestSafety safety, Raw raw = {}) {
        return drive_on(fx_, io_, s, safety, AnyConnection{}, std::move(raw));
    }
    std::vector<std::string> lines(spdlog::level::level_enum level) const {
        // Only the session target at one level is returned, so a check on warnings is not
        // disturbed by the trace lines of the same run.
        return fx_.fx.messages(kSessionLogTarget, level);
    }

    SessionFixture fx_;
    ScriptedIo io_;
};

TEST(RetryPermitted, ByActionSafetyAndHandOver) {
    using config::RetryAction;
    const struct {
        RetryAction action;
        RequestSafety safety;
        // Whether the request had left for the HSM. It decides the two connection-error rows that
        // may not repeat: once handed over, the request may have been carried out, so no retry;
        // not handed over, the retry is allowed. Throttling and a broken server end are retried
        // even after the hand-over.
        bool handed_over;
        bool permitted;
    } cases[] = {
        {RetryAction::ConnectionError, RequestSafety::Repeatable, true, true},
        {RetryAction::ConnectionError, RequestSafety::NotRepeatable, true, false},
        {RetryAction::ConnectionError, RequestSafety::NotRepeatable, false, true},
        {RetryAction::E2eResponseProcessing, RequestSafety::Repeatable, true, true},
        {RetryAction::E2eResponseProcessing, RequestSafety::NotRepeatable, true, false},
        {RetryAction::Throttled, RequestSafety::NotRepeatable, true, true},
        {RetryAction::E2eServerError, RequestSafety::NotRepeatable, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry_permitted(c.action, c.safety, c.handed_over), c.permitted)
            << config::retry_action_name(c.action) << " safety " << static_cast<int>(c.safety) << " handed over "
            << c.handed_over;
    }
}

TEST(RetryWaitText, WholeMilliseconds) {
    // Parts of a millisecond are cut off and not rounded: 999,999,999 ns reads 999ms and 1500 us
    // reads 1ms. Seconds are not split off, so 2.5 s reads 2500ms.
    const struct {
        std::chrono::nanoseconds wait;
        std::string text;
    } cases[] = {{999'999'999ns, "999ms"}, {2s + 500ms, "2500ms"}, {0ns, "0ms"}, {1500us, "1ms"}};
    for (const auto& c : cases) EXPECT_EQ(retry_wait_text(c.wait), c.text) << c.wait.count();
}

// The first attempt fails as given; a permitted retry goes to the other node and is answered.
// Each row on a fresh pair of nodes, so only the row's own failure weighs in the choice.
TEST(DriverOnTwoNodes, FirstFailureBySafety) {
    const struct {
        std::string name;
        // A failing step counts as handed over unless its second argument is false; that argument
        // is all that separates the two dropped, non-repeatable rows with opposite outcomes.
        ScriptedIo::Step first;
        RequestSafety safety;
        std::optional<core::HsmConnectionError> returned;  // none: retried and answered
    } cases[] = {
        {"dropped, repeatable", ScriptedIo::fail(dropped()), RequestSafety::Repeatable, std::nullopt},
        {"dropped, not repeatable", ScriptedIo::fail(dropped()), RequestSafety::NotRepeatable, dropped()},
        {"not connected before the hand-over, not repeatable", ScriptedIo::fail(dropped(), false),
         RequestSafety::NotRepeatable, std::nullopt},
        {"answer unreadable, repeatable", ScriptedIo::fail(garbled()), RequestSafety::Repeatable, std::nullopt},
        {"answer unreadable, not repeatable", ScriptedIo::fail(garbled()), RequestSafety::NotRepeatable, garbled()},
        {"throttled, not repeatable", ScriptedIo::reply(answer(kThrottledStatus)), RequestSafety::NotRepeatable,
         std::nullopt},
        {"server end of the channel broken, not repeatable", ScriptedIo::fail(server_channel_broken()),
         RequestSafety::NotRepeatable, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture fx({"hsm-a", "hsm-b"});
        ScriptedIo io;
        // Three retries are more than any row uses, so a row that stops after one send was stopped
        // by the decision and not by the strategy.
        auto s = fx.session_with(std::make_unique<FixedRetry>(3));
        // The second step answers with the payload 7, which shows below that the returned answer
        // is the retry's.
        io.script({c.first, ScriptedIo::reply(answer(0, {7}))});
        auto result = drive_on(fx, io, *s, c.safety);
        const auto sent = io.sent_to();
        if (!c.returned) {
            // The value is read further down, so a missing one has to end the test here; the same
            // goes for the size check before sent[1].
            ASSERT_TRUE(result.has_value()) << result.error().debug();
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_NE(sent[0], sent[1]) << "the failed node carries an error, so the other is chosen";
            EXPECT_EQ(result->connection->display(), sent[1]);
            EXPECT_EQ(result->response.payload, std::vector<std::uint8_t>{7});
        } else {
            ASSERT_FALSE(result.has_value());
            // The connection failure comes back through the record's error function, so it is
            // compared after the same standard conversion.
            EXPECT_EQ(result.error().debug(), core::to_operation_error<Op>(*c.returned).debug());
            EXPECT_EQ(sent.size(), 1u);
            EXPECT_THAT(fx.fx.messages(kSessionLogTarget, debug),
                        ::testing::Contains("Request will not be retried due to connection error: " + c.returned->display()));
            // A retry refused because of the command's safety is told at debug level; the warnings
            // belong to retries made and to retries used up.
            EXPECT_TRUE(fx.fx.messages(kSessionLogTarget, warn).empty());
        }
    }
}

TEST_F(DriverTest, WithoutStrategyOneAttemptWhateverTheAnswer) {
    const struct {
        std::string name;
        std::uint32_t status;
    } cases[] = {{"success", 0}, {"throttled", kThrottledStatus}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null strategy means no retries at all, so even the throttled row must return its
        // answer after one send.
        auto s = fx_.session_with(nullptr);
        io_.script({ScriptedIo::reply(answer(c.status, {1, 2}))});
        fx_.fx.logs.clear();
        auto result = drive(*s, RequestSafety::Repeatable);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->response.header.status, c.status);
        EXPECT_EQ(result->connection->display(), "hsm-a:1792");
        EXPECT_EQ(io_.sent_to().size(), 1u);
        EXPECT_EQ(fx_.errors_on("hsm-a"), 0u) << "the driver records nothing without retries";
        // The whole trace is compared in order, with its three provider lines before the
        // connections are listed. A change that adds or drops a step on this path has to change
        // this list too.
        EXPECT_THAT(lines(trace), ElementsAre("Getting a connection to the HSM (attempt 1)", "Retrieved provider connection",
                                              "Retrieved provider connection", "Retrieved provider connection",
                                              "Retrieved available HSM connections",
                                              "Generating a request packet to send over e2e", "No retries configured"));
        EXPECT_THAT(lines(debug), ElementsAre("Sending request over e2e to connection: hsm-a:1792"));
    }
}

TEST_F(DriverTest, RetriesAreCountedLoggedAndEndWhenTheStrategyStops) {
    // Attempts and retries are numbered differently in these texts. With two retries allowed, the
    // warnings name retry #1 and retry #2, and the last one says that 3 attempts were made.
    const std::string exhausted = "Retries exhausted after {} attempt(s) due to {} on hsm-a:1792. Will not retry further.";
    const std::string throttling =
        "Throttling request on hsm-a:1792 and waiting {} for retry #{}. For more information, refer to the Tarsel "
        "Velmora user guide's troubleshooting section on receiving messages indicating an HSM is throttled.";
    const struct {
        std::string name;
        std::uint64_t retries;
        // The strategy's wait in full. The log shows whole milliseconds, so the second row waits
        // 999,999,999 ns and reads 999ms.
        std::chrono::nanoseconds wait;
        std::optional<core::HsmConnectionError> failure;  // none: the HSM answers throttled
        // One more than the retries allowed: 0 gives 1 attempt, 1 gives 2 and 2 gives 3.
        std::size_t attempts;
        std::vector<std::string> warnings;
    } cases[] = {
        {"no retries allowed, dropped", 0, 0ns, dropped(), 1, {fmt::format(fmt::runtime(exhausted), 1, "ConnectionError")}},
        {"two retries, throttled three times", 2, 999'999'999ns, std::nullopt, 3,
         {fmt::format(fmt::runtime(throttling), "999ms", 1), fmt::format(fmt::runtime(throttling), "999ms", 2),
          fmt::format(fmt::runtime(exhausted), 3, "Throttled")}},
        {"server end of the channel broken", 1, 2500ms, server_channel_broken(), 2,
         {"Request failed due to E2E server error on hsm-a:1792 waiting 2500ms for retry #1",
          fmt::format(fmt::runtime(exhausted), 2, "E2eServerError")}},
        {"answer unreadable", 1, 0ns, garbled(), 2,
         {"Request failed due to E2E response processing error on hsm-a:1792 waiting 0ms for retry #1",
          fmt::format(fmt::runtime(exhausted), 2, "E2eResponseProcessing")}},
        {"dropped once", 1, 0ns, dropped(), 2,
         {"Request failed due to connection error on hsm-a:1792 waiting 0ms for retry #1",
          fmt::format(fmt::runtime(exhausted), 2, "ConnectionError")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fx_.session_with(std::make_unique<FixedRetry>(c.retries, c.wait));
        // The script has a single step, and it serves all the attempts of the row.
        io_.script({c.failure ? ScriptedIo::fail(*c.failure) : ScriptedIo::reply(answer(kThrottledStatus))});
        // The rows share one node, whose error count carries over: the throttled row leaves two
        // errors that the next row must not take for its own.
        const std::size_t errors_before = fx_.errors_on("hsm-a");
        fx_.fx.logs.clear();
        auto result = drive(*s, RequestSafety::Repeatable);
        EXPECT_EQ(io_.sent_to().size(), c.attempts);
        // The attempt that uses up the retries is not waited on: three attempts make two waits.
        EXPECT_EQ(io_.waits(), std::vector<std::chrono::nanoseconds>(c.attempts - 1, c.wait));
        EXPECT_EQ(fx_.errors_on("hsm-a") - errors_before, c.attempts - 1) << "one timestamp per retried attempt";
        EXPECT_THAT(lines(warn), ElementsAreArray(c.warnings));
        EXPECT_EQ(fx_.fx.count(kSessionLogTarget, trace, "Tracking an error metric on hsm-a:1792"), c.attempts - 1);
        if (c.failure) {
            ASSERT_FALSE(result.has_value());
            // With the retries used up the caller gets the last failure itself, converted the
            // standard way, and no separate error for the exhaustion.
            EXPECT_EQ(result.error().debug(), core::to_operation_error<Op>(*c.failure).debug());
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->response.header.status, kThrottledStatus) << "the last answer is returned";
        }
    }
}

TEST_F(DriverTest, AnswersTheDecisionDoesNotRetryAreReturnedAtOnce) {
    const struct {
        std::string name;
        std::uint32_t status;
    } cases[] = {{"success", 0}, {"audit log full", kAuditLogFullStatus}, {"key access denied", 198}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The strategy would allow three retries, so a single send shows that the status itself
        // ended the loop.
        auto s = fx_.session_with(std::make_unique<FixedRetry>(3));
        io_.script({ScriptedIo::reply(answer(c.status))});
        fx_.fx.logs.clear();
        auto result = drive(*s, RequestSafety::Repeatable);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->response.header.status, c.status);
        EXPECT_EQ(io_.sent_to().size(), 1u);
        // Such an answer takes the same way out as a success: no wait, no warning and no error
        // recorded, even when the status is a refusal.
        EXPECT_TRUE(io_.waits().empty());
        EXPECT_TRUE(lines(warn).empty());
        EXPECT_EQ(fx_.fx.count(kSessionLogTarget, trace, "Tracking an error metric"), 0u);
    }
}

TEST_F(DriverTest, AStrategyThatNeverStopsEndsAfterAttempt255) {
    // 1000 is far beyond the driver's own limit, so the driver and not the strategy has to end
    // this loop.
    auto s = fx_.session_with(std::make_unique<FixedRetry>(1000));
    io_.script({ScriptedIo::reply(answer(kThrottledStatus))});
    auto result = drive(*s, RequestSafety::Repeatable);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->response.header.status, kThrottledStatus);
    EXPECT_EQ(io_.sent_to().size(), 255u);
    // Elsewhere there is one wait fewer than attempts. Here the limit is looked at after the wait,
    // so 255 sends come with 255 waits.
    EXPECT_EQ(io_.waits().size(), 255u) << "attempt 255's wait passes before the driver gives up";
    const auto warnings = lines(warn);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back(), "Max retry #255 reached. Will not retry further.");
    // A counter that wrapped around after 255 would log an attempt 0.
    EXPECT_EQ(fx_.fx.count(kSessionLogTarget, trace, "Getting a connection to the HSM (attempt 0)"), 0u)
        << "the attempt number never wraps";
}

TEST_F(DriverTest, AFailureOnAttemptTwoEndsTheDriverWithThatFailure) {
    const struct {
        std::string name;
        // Decides what breaks on attempt 2: the record's request, or the choice of a connection,
        // which comes before it.
        bool maker_fails;  // else the choice fails
        std::string error;
    } cases[] = {
        {"the maker fails", true, "BadArguments"},
        {"no connection can be chosen", false, "Internal(ProviderDisconnected)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fx_.session_with(std::make_unique<FixedRetry>(5));
        auto calls = std::make_shared<int>(0);
        // The scripted step needs the session's record so that it can take the provider away while
        // attempt 1 is being answered.
        BreltonSessionInternal* record = &s->internal();
        const bool maker_fails = c.maker_fails;
        // The step answers throttled in both rows, so the driver goes on to attempt 2. Dropping
        // the provider here, after attempt 1 has chosen its connection, makes the next choice the
        // first to fail.
        io_.script({[record, maker_fails](const auto&, const auto&) {
            if (!maker_fails) record->provider_connection.reset();  // the provider is gone for attempt 2
            return SendOutcome{answer(kThrottledStatus), true};
        }});
        // The request count, the request that fails (2, or 0 for none) and the internal reading of
        // a failed choice, so that each row ends with an error text of its own.
        auto result = drive(*s, RequestSafety::Repeatable, {calls, maker_fails ? 2 : 0, true});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().debug(), c.error) << "not attempt 1's throttled answer";
        EXPECT_EQ(io_.sent_to().size(), 1u);
        // With the provider gone the count stays at 1: a connection is chosen before the request
        // is built, so a failed choice does not ask for a second request.
        EXPECT_EQ(*calls, maker_fails ? 2 : 1);
    }
}

// A command's maker makes its request into the attempt's place: a make that fails on
// attempt 2 must not leave attempt 1's request there to be sent again.
TEST_F(DriverTest, AnAtOnceMakeThatFailsOnAttemptTwoSendsNothingMore) {
    auto s = fx_.session_with(std::make_unique<FixedRetry>(5));
    io_.script({ScriptedIo::reply(answer(kThrottledStatus))});
    int calls = 0;
    // Steps made by hand in place of a record, so that the maker can return without making
    // anything. It captures nothing and reaches the counter through the caller pointer.
    const connection::RequestSteps steps{
        .caller = &calls,
        .make = [](void* counted, connection::HsmConnection&, connection::AttemptRequest& out) {
            // The second call leaves its place as it found it. The driver must have emptied it
            // beforehand, or attempt 1's request would still be in it.
            if (++*static_cast<int*>(counted) == 1) out.emplace<marshaling::HsmRequest>();  // attempt 2: nothing made
        }};
    const RequestTarget target = AnyConnection{};
    driver_detail::SessionChoice choice(s->internal(), target);
    // Runs the loop of the choice directly, below run_session_request, which would need a record.
    auto outcome = fx_.run(choice.run<marshaling::HsmResponse>(RequestSafety::Repeatable, steps, io_.io()));
    EXPECT_TRUE(std::holds_alternative<connection::MakeFailed>(outcome)) << "not attempt 1's throttled answer";
    EXPECT_EQ(io_.sent_to().size(), 1u);
    EXPECT_EQ(calls, 2);
}

TEST_F(DriverTest, AFailedChoiceUsesTheStandardConversionByDefault) {
    auto s = fx_.session_with(std::make_unique<FixedRetry>(5));
    // The provider is gone before the first attempt, so the choice fails at once.
    s->internal().provider_connection.reset();
    // A good answer stands ready, so a request sent by mistake would turn the expected error into
    // a success.
    io_.script({ScriptedIo::reply(answer(0))});
    fx_.fx.logs.clear();
    auto result = drive(*s, RequestSafety::Repeatable);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().debug(), "Device(Disconnected)");
    EXPECT_TRUE(io_.sent_to().empty());
    EXPECT_TRUE(fx_.fx.messages(kSessionLogTarget, spdlog::level::err).empty()) << "the standard conversion writes no line";
}

// A command that is never sent twice; with `Own` it reads a lost send its own way.
template <bool Own>
struct LostSendCommand {
    using Error = Op;
    static constexpr CommandTraits kTraits{.safety = RequestSafety::NotRepeatable};
    [[nodiscard]] std::expected<marshaling::HsmRequest, Op> request(std::uint32_t) const { return marshaling::HsmRequest{}; }
    [[nodiscard]] std::expected<void, Op> answer(marshaling::HsmResponse) const { return {}; }
    static Op error(CommandFailure<Op, Op> failure) { return as_it_is(std::move(failure)); }
};
template <>
struct LostSendCommand<true> : LostSendCommand<false> {
    // Hides the inherited error function while the traits, request and answer stay the base's. The
    // two variants differ in this reading alone.
    static Op error(CommandFailure<Op, Op> failure) {
        // The failure and the step it came from are both dropped, so the resulting BadArguments
        // can be told from the standard text for a lost connection.
        return failure.read([](Op e) { return e; }, [](Op e) { return e; }, standard_choice_error,
                            [](core::HsmConnectionError, ConnectionStep) { return Op(GenerateRandomErrorKind::BadArguments); });
    }
};

TEST_F(DriverTest, ALostSendReadsThroughTheRecordOnlyWhenItSaysHow) {
    const struct {
        std::string name;
        bool own;
        std::string error;
    } cases[] = {
        {"the standard conversion", false, core::to_operation_error<Op>(dropped()).debug()},
        {"the record's own", true, "BadArguments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fx_.session_with(std::make_unique<FixedRetry>(3));
        // The drop counts as handed over and the command may not be repeated, so the failure goes
        // straight to the record's error function although three retries are allowed.
        io_.script({ScriptedIo::fail(dropped())});
        RequestTarget target = AnyConnection{};
        std::string error;
        // The record's type is fixed at compile time, so each variant needs its own call; both
        // leave their error text in the same variable.
        if (c.own) {
            auto result = fx_.run(run_session_request(s->internal(), std::move(target), LostSendCommand<true>{}, io_.io()));
            ASSERT_FALSE(result.has_value());
            error = result.error().debug();
        } else {
            auto result = fx_.run(run_session_request(s->internal(), std::move(target), LostSendCommand<false>{}, io_.io()));
            ASSERT_FALSE(result.has_value());
            error = result.error().debug();
        }
        EXPECT_EQ(error, c.error);
    }
}

// A command with a step before its request: what the step gives reaches the request of the
// same attempt; a failed step ends the command before anything is sent.
struct PreparingCommand {
    using Error = Op;
    // With prepares set, the driver awaits prepare on the chosen connection first and passes its
    // value to request as a second argument.
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable, .prepares = true};
    std::shared_ptr<std::vector<std::string>> steps;
    bool fails = false;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, Op>> prepare(
        connection::HsmConnection& connection) const {
        steps->push_back("prepare on " + connection.display());
        // The failure is the operation's own error and ends the command: no request is built and
        // no retry follows, although the strategy would allow one.
        if (fails) co_return std::unexpected(Op(GenerateRandomErrorKind::BadArguments));
        // Returning the connection's name lets the request's note show which connection the
        // prepared value came from.
        co_return connection.display();
    }
    [[nodiscard]] std::expected<marshaling::HsmRequest, Op> request(std::uint32_t, std::string prepared) const {
        steps->push_back("request with " + prepared);
        return marshaling::HsmRequest{};
    }
    [[nodiscard]] std::expected<void, Op> answer(marshaling::HsmResponse) const { return {}; }
    static Op error(CommandFailure<Op, Op> failure) { return as_it_is(std::move(failure)); }
};

TEST_F(DriverTest, AStepBeforeTheRequestRunsOnEachAttemptsConnection) {
    const struct {
        std::string name;
        bool fails;
        std::vector<std::string> steps;
        std::size_t sent;
    } cases[] = {
        {"each attempt", false,
         {"prepare on hsm-a:1792", "request with hsm-a:1792", "prepare on hsm-a:1792", "request with hsm-a:1792"}, 2},
        {"a failed step", true, {"prepare on hsm-a:1792"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fx_.session_with(std::make_unique<FixedRetry>(3));
        // The first send is dropped and the command may be repeated, so the good row goes through
        // two attempts. The row with the failing step reaches neither scripted step.
        io_.script({ScriptedIo::fail(dropped()), ScriptedIo::reply(answer(0))});
        auto steps = std::make_shared<std::vector<std::string>>();
        RequestTarget target = AnyConnection{};
        auto result = fx_.run(run_session_request(s->internal(), std::move(target), PreparingCommand{steps, c.fails}, io_.io()));
        EXPECT_EQ(result.has_value(), !c.fails);
        if (c.fails) {
            EXPECT_EQ(result.error().debug(), "BadArguments");
        }
        // The good row must show prepare twice: a value prepared for attempt 1 is not carried over
        // to attempt 2, which might run on another connection.
        EXPECT_EQ(*steps, c.steps);
        EXPECT_EQ(io_.sent_to().size(), c.sent);
    }
}

// A command on the management channel, end-to-end or plain; its request notes the session
// handle it was given, if any.
template <CommandChannel Channel>
struct ChannelCommand {
    using Error = Op;
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable, .channel = Channel};
    std::shared_ptr<std::vector<std::string>> steps;
    [[nodiscard]] std::expected<marshaling::HsmRequest, Op> request(std::uint32_t session_handle) const {
        // Noting the handle shows which session the request was built for; the end-to-end row
        // expects 0x3A.
        steps->push_back(fmt::format("request with handle 0x{:X}", session_handle));
        return marshaling::HsmRequest{};
    }
    [[nodiscard]] std::expected<void, Op> answer(marshaling::HsmResponse) const { return {}; }
    static Op error(CommandFailure<Op, Op> failure) { return as_it_is(std::move(failure)); }
};
template <>
struct ChannelCommand<CommandChannel::PlainManagement> : ChannelCommand<CommandChannel::Management> {
    // Stated again because the inherited traits name the end-to-end management channel.
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable, .channel = CommandChannel::PlainManagement};
    // Takes no handle. Declaring it here also hides the base's request with its handle parameter,
    // so the driver finds just this form.
    [[nodiscard]] std::expected<marshaling::HsmRequest, Op> request() const {
        steps->push_back("request without a handle");
        return marshaling::HsmRequest{};
    }
};

// Only a record on a plain channel leaves the end-to-end sends: its request is built
// without a session handle and goes to the management connection's own dispatcher (the
// fake HSM has none there, so the line is gone) instead of the scripted send.
TEST_F(DriverTest, APlainRecordGoesWithoutHandleOrEndToEndSend) {
    const struct {
        std::string name;
        bool plain;
        std::string step;
        // Sends that went through the script. The plain row expects 0, since its request takes
        // another way.
        std::size_t scripted;
        bool answered;
    } cases[] = {
        {"end-to-end", false, "request with handle 0x3A", 1, true},
        {"plain", true, "request without a handle", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fx_.session_with(nullptr);
        // Both rows have a good scripted answer ready. The plain one still fails, which shows that
        // it did not use the script.
        io_.script({ScriptedIo::reply(answer(0))});
        auto steps = std::make_shared<std::vector<std::string>>();
        RequestTarget target = AnyConnection{};
        // Starts out as a success and is overwritten only when the run fails, so both record types
        // end in one result type.
        std::expected<void, Op> result;
        if (c.plain) {
            ChannelCommand<CommandChannel::PlainManagement> command;
            command.steps = steps;
            auto ran = fx_.run(run_session_request(s->internal(), std::move(target), std::move(command), io_.io()));
            if (!ran) result = std::unexpected(std::move(ran.error()));
        } else {
            auto ran = fx_.run(run_session_request(s->internal(), std::move(target),
                                           ChannelCommand<CommandChannel::Management>{steps}, io_.io()));
            if (!ran) result = std::unexpected(std::move(ran.error()));
        }
        EXPECT_EQ(result.has_value(), c.answered);
        if (!c.answered) {
            // The line that is gone reads like any other dropped connection after the standard
            // conversion.
            EXPECT_EQ(result.error().debug(), core::to_operation_error<Op>(dropped()).debug());
        }
        EXPECT_THAT(*steps, ElementsAre(c.step));
        EXPECT_EQ(io_.sent_to().size(), c.scripted);
    }
}

// A command whose send fails on its one connection (the fake HSM's end-to-end channel
// cannot carry it); with a settling step it reads that failure as its own outcome, a
// success or an error of its own, and notes the failure it was given.
enum class Settling : std::uint8_t { None, Success, OwnError };
// The settling step is a plain function with no state of its own, so it leaves the failure it was
// given in this static place. The value outlives a run, and the test resets it before each row.
struct SettledFailure {
    static inline std::optional<core::HsmConnectionError> seen;
};
template <Settling How>
struct SettlingCommand {
    using Error = Op;
    static constexpr CommandTraits kTraits{.safety = RequestSafety::NotRepeatable};
    [[nodiscard]] std::expected<marshaling::HsmRequest, Op> request(std::uint32_t session_handle) const {
        // The request carries the handle of the session it is built for, so it is a complete
        // packet and the failure comes from the send, not from the building.
        marshaling::MessageHeader header;
        header.session_handle = session_handle;
        auto request = marshaling::new_hsm_request(header, {}, {0x00});
        if (!request) return std::unexpected(Op(GenerateRandomErrorKind::BadArguments));
        return std::move(*request);
    }
    // An answer would give 1 and settling gives 7, so the two kinds of success cannot be confused.
    [[nodiscard]] std::expected<int, Op> answer(marshaling::HsmResponse) const { return 1; }
    static Op error(CommandFailure<Op, Op> failure) { return as_it_is(std::move(failure)); }
};
// The constraint leaves no settling step for None; that variant is run without the hook.
template <Settling How>
    requires(How != Settling::None)
std::expected<int, Op> settle_send_failure(core::HsmConnectionError error, const connection::HsmConnection&) {
    SettledFailure::seen = std::move(error);
    if (How == Settling::Success) return 7;
    return std::unexpected(Op(GenerateRandomErrorKind::BadArguments));
}

TEST_F(DriverTest, AFailedSendOnOneConnectionIsSettledOnlyByARecordThatSaysHow) {
    // Without the step: the standard conversion of the failure the steps were given.
    const struct {
        std::string name;
        Settling how;
        // The row without a settling step leaves its text empty, because the expected text is
        // derived from the failure that the other rows noted.
        std::expected<int, std::string> outcome;
    } cases[] = {
        {"settled as a success", Settling::Success, 7},
        {"settled as the record's error", Settling::OwnError, std::unexpected(std::string("BadArguments"))},
        {"the standard conversion", Settling::None, std::unexpected(std::string())},
    };
    auto connection = fx_.member("hsm-a");
    // Filled by the rows that settle and read by the row that does not. That row must therefore
    // stay last, and all rows use the same connection so that they meet the same failure.
    std::optional<core::HsmConnectionError> given;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettledFailure::seen.reset();
        // Only a starting value, since the type needs one; each case below replaces it.
        std::expected<int, Op> result = std::unexpected(Op(GenerateRandomErrorKind::BadArguments));
        switch (c.how) {
            case Settling::None:
                result = fx_.run(run_command_on(*connection, SettlingCommand<Settling::None>{}));
                break;
            case Settling::Success:
                // The step is given as a hook of this one call and is not part of the record.
                result = fx_.run(run_command_on(*connection, SettlingCommand<Settling::Success>{},
                                                {.settle_send_failure = settle_send_failure<Settling::Success>}));
                break;
            case Settling::OwnError:
                result = fx_.run(run_command_on(*connection, SettlingCommand<Settling::OwnError>{},
                                                {.settle_send_failure = settle_send_failure<Settling::OwnError>}));
                break;
        }
        // Also tells a settled failure from a request that could not be built, since both would
        // read BadArguments.
        EXPECT_EQ(SettledFailure::seen.has_value(), c.how != Settling::None);
        if (SettledFailure::seen) given = SettledFailure::seen;
        ASSERT_EQ(result.has_value(), c.outcome.has_value());
        if (result) {
            EXPECT_EQ(*result, *c.outcome);
        } else if (c.how == Settling::None) {
            ASSERT_TRUE(given.has_value());
            EXPECT_EQ(result.error().debug(), core::to_operation_error<Op>(*given).debug());
        } else {
            EXPECT_EQ(result.error().debug(), c.outcome.error());
        }
    }
}

template <>
struct ChannelCommand<CommandChannel::PlainCryptographic> : ChannelCommand<CommandChannel::PlainManagement> {
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable, .channel = CommandChannel::PlainCryptographic};
};

// The sends the command driver makes itself: a secret request, a plain one on either channel.
enum class RecordSend : std::uint8_t { Secret, PlainManagement, PlainCryptographic };

boost::asio::awaitable<SendOutcome> send_on(SendRoute route, connection::HsmConnection& connection,
                                            connection::AttemptRequest& request) {
    // Starts as handed over, so a send that reports nothing is taken as possibly delivered. The
    // send itself has to clear this when nothing left, as the rows without a connected record
    // show.
    bool handed_over = true;
    // Uses the driver's default sends and no script, since what these sends report is the thing
    // under test.
    connection::SendResult result = co_await connection::send_attempt<marshaling::HsmResponse>(
        route, default_driver_io(), connection, request, false, handed_over);
    co_return SendOutcome{std::move(result), handed_over};
}

boost::asio::awaitable<SendOutcome> record_send(RecordSend how, connection::HsmConnection& connection) {
    if (how == RecordSend::Secret) {
        // A real command for the fake record's cryptographic session, laid out secretly.
        const auto plain = codec::create_generate_random_request(0x3A, 16).value();
        const auto ext = plain.extended_header();
        // The request is built in place as the secret kind, and its payload is copied into secret
        // memory; header and extended header go along as they are.
        connection::AttemptRequest request(std::in_place_type<marshaling::SecretHsmRequest>, plain.header(),
                                              std::vector<std::uint8_t>(ext.begin(), ext.end()),
                                              secret_alloc::SecretVec::copy_of(plain.payload()));
        // Awaited here and not passed on as an awaitable: send_on works on a reference to the
        // request, which lives in this coroutine's frame until the send is done.
        co_return co_await send_on(SendRoute{CommandChannel::Cryptographic, Secrecy::Request}, connection, request);
    }
    connection::AttemptRequest request(std::in_place_type<marshaling::HsmRequest>);
    if (how == RecordSend::PlainManagement) {
        co_return co_await send_on(SendRoute{CommandChannel::PlainManagement}, connection, request);
    }
    co_return co_await send_on(SendRoute{CommandChannel::PlainCryptographic}, connection, request);
}

// Those sends tell the request driver whether the request left: a connection without a
// connected record sent nothing, so even a command that may not be repeated goes on to
// another HSM; a line that failed under a sent request may have delivered it.
TEST(DriverRecordSends, HandOverOnlyWhatLeft) {
    const struct {
        const char* name;
        RecordSend how;
        bool connected;
    } cases[] = {
        {"secret, the line fails under the request", RecordSend::Secret, true},
        {"secret, no connected record", RecordSend::Secret, false},
        {"plain management, no connected record", RecordSend::PlainManagement, false},
        {"plain cryptographic, no connected record", RecordSend::PlainCryptographic, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture fx;
        auto connection = fx.member("hsm-a");
        // After a disconnect the connection has no connected record to send with, so nothing can
        // leave.
        if (!c.connected) fx.run(connection->disconnect());
        const SendOutcome sent = fx.run(record_send(c.how, *connection));
        EXPECT_EQ(sent.handed_over, c.connected);
        ASSERT_FALSE(sent.result.has_value());
        // The error kind is the same in all rows, so a caller can tell a request that may have
        // arrived from one that never left by handed_over alone.
        EXPECT_EQ(sent.result.error().kind(), HsmConnectionErrorKind::Disconnected);
    }
}

// A record whose answer holds plaintext: every attempt, a retried one too, goes by the
// send that opens its answer in secret memory, and the record reads it there.
struct SecretAnswerCommand {
    using Error = Op;
    // Nothing in the traits asks for the secret send; the type that answer takes is what sets this
    // record apart.
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable};
    [[nodiscard]] std::expected<marshaling::HsmRequest, Op> request(std::uint32_t) const {
        return marshaling::HsmRequest{};
    }
    [[nodiscard]] std::expected<secret_alloc::SecretVec, Op> answer(marshaling::SecretHsmResponse response) const {
        // The driver decides on a retry before the record reads the answer. If the throttled
        // answer came this far, the test would end in BadArguments.
        if (response.header.status != 0) return std::unexpected(Op(GenerateRandomErrorKind::BadArguments));
        // Moved on in its secret container, so the plaintext is not copied into ordinary memory
        // here.
        return std::move(response.payload);
    }
    static Op error(CommandFailure<Op, Op> failure) { return as_it_is(std::move(failure)); }
};

TEST_F(DriverTest, ASecretAnswerComesBySecretSendOnEveryAttempt) {
    auto s = fx_.session_with(std::make_unique<FixedRetry>(3));
    io_.script({ScriptedIo::reply(answer(kThrottledStatus)), ScriptedIo::reply(answer(0, {7, 8, 9}))});
    auto sends = std::make_shared<std::vector<std::string>>();
    const DriverIo::Script& scripted = *io_.io().script;
    // Wraps the two scripted sends to note which one is used and then passes the request on. The
    // scripted sleep is handed over as it is, so waits still show up in io_.
    const DriverIo counted = DriverIo::scripted({[sends, &scripted](connection::HsmConnection& c, marshaling::HsmRequest r) {
                                                     sends->push_back("plain");
                                                     return scripted.send(c, std::move(r));
                                                 },
                                                 [sends, &scripted](connection::HsmConnection& c, marshaling::HsmRequest r) {
                                                     sends->push_back("secret");
                                                     return scripted.send_secret(c, std::move(r));
                                                 },
                                                 scripted.sleep});
    auto ran = fx_.run(run_session_request(s->internal(), AnyConnection{}, SecretAnswerCommand{}, counted));
    ASSERT_TRUE(ran.has_value()) << ran.error().display();
    EXPECT_THAT(ran->value.as_slice(), ElementsAre(7, 8, 9));
    // Two entries for two attempts: the retry after the throttled answer must not fall back to the
    // plain send.
    EXPECT_THAT(*sends, ElementsAre("secret", "secret"));
    EXPECT_EQ(io_.waits().size(), 1U) << "the throttled answer was tried again";
}

TEST(DriverTargets, EachTargetChoosesItsConnection) {
    // The last list gives the nodes their numbers: hsm-a is 5 and hsm-b is 7.
    SessionFixture fx({"hsm-a", "hsm-b"}, {}, {5, 7});
    ScriptedIo io;
    io.script({ScriptedIo::reply(answer(0))});
    auto s = fx.session();
    // Builds a persistent key that is recorded as present on the given nodes, which is what the
    // choice goes by.
    const auto on = [](std::vector<std::uint32_t> nodes) {
        auto key = std::make_shared<PersistentHsmKey>();
        for (auto n : nodes) key->available_nodes.insert(n);
        return HsmKey(key);
    };
    const struct {
        std::string name;
        // One key goes to a node that holds it. Two keys need a node that holds both: {5, 7} and
        // {5} share just 5, which is hsm-a.
        RequestTarget target;
        std::string sent_to;
    } cases[] = {
        {"one key on node 7", OneKey{on({7})}, "hsm-b:1792"},
        {"two keys sharing node 5", TwoKeys{on({5, 7}), on({5})}, "hsm-a:1792"},
    };
    for (const auto& c : cases) {
        auto result = drive_on(fx, io, *s, RequestSafety::Repeatable, c.target);
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ(result->connection->display(), c.sent_to) << c.name;
    }
    EXPECT_EQ(io.sent_to(), (std::vector<std::string>{"hsm-b:1792", "hsm-a:1792"}));
}

// A node that answers that it lacks the key leaves the key's record and the same operation
// goes on to another holder, without a retry's wait; the lacking node is not asked again.
// With no holder left its answer is returned. Other targets and other refusals leave the
// record alone; a key the node refuses this user (access denied) is there, so that answer
// stands and nothing is sent again.
TEST(DriverTargets, ANodeLackingTheKeyLeavesTheRecord) {
    constexpr std::uint32_t kInvalidObject = 168;
    constexpr std::uint32_t kKeyNotFound = 208;
    constexpr std::uint32_t kKeyAccessDenied = 198;
    constexpr std::uint32_t kFunctionFailed = 192;
    // The load balancer picks among holders at random: with two, operations are repeated
    // until hsm-a has been asked once (never asked in 64 tries: below 1e-19).
    constexpr int kMostTries = 64;
    const auto on = [](std::vector<std::uint32_t> nodes) {
        auto key = std::make_shared<PersistentHsmKey>();
        // 0x11 is 17 in decimal, the key number in the drop line checked at the end.
        key->hsm_handle = handle_to_bytes(0x11);
        for (auto n : nodes) key->available_nodes.insert(n);
        return key;
    };
    const struct {
        std::string name;
        std::vector<std::uint32_t> nodes;
        bool two_keys;
        RequestSafety safety;
        std::uint32_t a_status;  // hsm-a (node 5) answers this, hsm-b (node 7) 0
        std::uint32_t answered;  // status of the answer the operation that asked hsm-a returns
        std::vector<std::uint32_t> nodes_after;
        std::size_t drop_lines;
        std::size_t sends;  // by the operation that asked hsm-a
    } cases[] = {
        {"invalid object on 5: node 7 answers", {5, 7}, false, RequestSafety::Repeatable, kInvalidObject, 0, {7}, 1, 2},
        {"not repeatable alike", {5, 7}, false, RequestSafety::NotRepeatable, kKeyNotFound, 0, {7}, 1, 2},
        {"the only holder lacks it: its answer stands", {5}, false, RequestSafety::Repeatable, kKeyNotFound, kKeyNotFound,
         {}, 1, 1},
        {"another refusal keeps the node", {5}, false, RequestSafety::Repeatable, kFunctionFailed, kFunctionFailed, {5}, 0,
         1},
        {"two keys: no drop", {5}, true, RequestSafety::Repeatable, kInvalidObject, kInvalidObject, {5}, 0, 1},
        {"access denied keeps the node and is not sent on", {5, 7}, false, RequestSafety::NotRepeatable,
         kKeyAccessDenied, kKeyAccessDenied, {5, 7}, 0, 1},
        {"access denied, repeatable alike", {5, 7}, false, RequestSafety::Repeatable, kKeyAccessDenied, kKeyAccessDenied,
         {5, 7}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture fx({"hsm-a", "hsm-b"}, {}, {5, 7});
        ScriptedIo io;
        const std::uint32_t a_status = c.a_status;
        // The step answers by node and not by turn, because which holder is asked first is left to
        // chance.
        io.script({[a_status](const connection::HsmConnection& to, const marshaling::HsmRequest&) {
            return SendOutcome{answer(to.display() == "hsm-a:1792" ? a_status : 0), true};
        }});
        // Retries are allowed so that a drop wrongly treated as a retry would show up as a wait.
        auto s = fx.session_with(std::make_unique<FixedRetry>(3));
        // The test keeps the pointer it puts into the target, so a node dropped by the driver is
        // visible through key afterwards.
        auto key = on(c.nodes);
        RequestTarget target = OneKey{HsmKey(key)};
        // The second key is on both nodes, so node 5 is the one they share and hsm-a is the only
        // possible choice.
        if (c.two_keys) target = TwoKeys{HsmKey(key), HsmKey(on({5, 7}))};
        std::optional<std::uint32_t> answered;
        std::size_t sends = 0;
        // An operation that goes to hsm-b first succeeds there and changes nothing, so it is
        // simply run again. The loop ends with the first operation that asked hsm-a.
        for (int i = 0; i < kMostTries && !answered; ++i) {
            // The script's list grows over the whole loop; this mark limits the search and the
            // count below to the current operation.
            const std::size_t before = io.sent_to().size();
            auto result = drive_on(fx, io, *s, c.safety, target);
            ASSERT_TRUE(result.has_value()) << result.error().display();
            const auto sent = io.sent_to();
            if (std::find(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end(), "hsm-a:1792") != sent.end()) {
                // The status the caller got, which need not be hsm-a's. In the first row hsm-a
                // answers 168, node 5 is dropped and hsm-b answers 0, so this is 0 after 2 sends.
                answered = result->response.header.status;
                sends = sent.size() - before;
            }
        }
        ASSERT_TRUE(answered.has_value()) << "hsm-a was never chosen";
        EXPECT_EQ(*answered, c.answered);
        EXPECT_EQ(sends, c.sends);
        // Even the last holder is dropped: the row with the single node 5 ends with an empty list,
        // while its caller still gets that node's answer.
        EXPECT_EQ(key->available_nodes.snapshot(), c.nodes_after);
        const auto sent = io.sent_to();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "hsm-a:1792"), 1) << "never asked again";
        EXPECT_TRUE(io.waits().empty()) << "a drop is no retry";
        if (c.nodes_after == std::vector<std::uint32_t>{7}) {
            // A further operation must go straight to the remaining holder. It runs before the log
            // is read, so the single drop line expected below covers it as well.
            auto next = drive_on(fx, io, *s, c.safety, target);
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(next->connection->display(), "hsm-b:1792");
            EXPECT_EQ(next->response.header.status, 0u);
        }
        const auto info = fx.fx.messages(kSessionLogTarget, spdlog::level::info);
        if (c.drop_lines == 0) {
            EXPECT_TRUE(info.empty());
        } else {
            EXPECT_THAT(info, ElementsAre("Key 17 is not on hsm-a:1792; node 5 dropped from its available nodes"));
        }
    }
}

TEST(ChoiceErrorConversion, StandardRowsWithAndWithoutTheLine) {
    using K = provider::GetHsmConnectionErrorKind;
    const struct {
        K kind;
        std::string debug;
    } cases[] = {
        {K::ProviderDisconnected, "Device(Disconnected)"},
        {K::HsmDisconnected, "Device(Disconnected)"},
        {K::NoMatchingHsmFound, "KeyUsage(KeyHandleInvalid)"},
    };
    for (const auto& c : cases) {
        // The error must be the same with and without logging; the flag decides only about the
        // line.
        for (bool log : {false, true}) {
            // A new capture for each pass keeps the line of one conversion out of the next
            // comparison.
            test_support::LogCapture logs;
            const GetHsmConnectionError error(c.kind);
            auto op = get_hsm_connection_error_into_op_error<session::EcdsaSignError>(error, log);
            EXPECT_EQ(op.debug(), c.debug);
            const std::vector<std::string> expected =
                log ? std::vector<std::string>{"error|" + error.display()} : std::vector<std::string>{};
            EXPECT_EQ(logs.lines(), expected) << c.debug;
        }
    }
}

}  // namespace request_driver_test
}  // namespace velmora::session
