// The throttled sends on one connection with scripted attempts and an instant sleep.

#include "connection/request_loop.hpp"

#include <charconv>

#include <gtest/gtest.h>

#include "connection/tests/lifecycle_fakes.hpp"
#include "connection/tests/test_support.hpp"
#include "support/error_matchers.hpp"

namespace velmora::connection {
namespace throttled_send_test {

using test_support::IsError;

using namespace testing;
using core::FirmwareError;
using core::FirmwareErrorKind;
using core::HsmConnectionError;
using core::HsmConnectionErrorKind;
using spdlog::level::warn;

constexpr const char* kAddress = "10.0.0.1:1792";

// The whole line is compared, so a change to the logged wording, the address or the retry number
// breaks these tests. `retry` counts resends: the wait after the first send is for retry #1.
std::string hl001(const std::string& wait, int retry) {
    return fmt::format(
        "HL001: Throttling request and waiting {} for retry #{} on {}. For more information, refer to the Tarsel Velmora "
        "user guide\xE2\x80\x99s troubleshooting section on receiving messages indicating an HSM is throttled.",
        wait, retry, kAddress);
}
// `attempts` counts sends, the first included, unlike the retry number above: a strategy that
// declines right after the first send gives 1, and one that allows two resends gives 3.
std::string exhausted(int attempts, const char* action) {
    return fmt::format("Retries exhausted after {} attempt(s) due to {} on {}. Will not retry further.", attempts, action,
                       kAddress);
}

SendResult answer(std::uint32_t status) {
    marshaling::HsmResponse r;
    r.header.status = status;
    return r;
}
// Status 187 is the one the send loop takes as throttled. The other statuses used in this file, 0
// and 261, end the call at once.
const SendResult kThrottled = answer(187);
const SendResult kAnswered = answer(0);

// Brings an answer and an error to one comparable text. Only the status of an answer takes part;
// its payload is not looked at.
std::string describe(const SendResult& r) {
    return r ? fmt::format("answer with status {}", r->header.status) : r.error().display();
}

// Never declines, whatever the retry number, so a run with it stops only on an answer that is not
// throttled or at the limit on resends.
ScriptedRetry always(std::chrono::nanoseconds wait) {
    return ScriptedRetry([wait](std::uint8_t) { return std::optional(wait); });
}

class ThrottlingRetryTest : public ::testing::Test, public FakeConnectionFixture {
public:
    // What one scripted call did, gathered by the fake send and the fake sleep while it ran.
    // `sleeps` holds the waits as they were asked for, `warnings` the lines logged at warning
    // level.
    struct Run {
        SendResult result;
        int sends = 0;  // the first attempt included
        std::vector<std::chrono::nanoseconds> sleeps;
        std::vector<std::string> warnings;
    };
    // `outcome(n)` is what send number n (from 1) gets.
    Run run(const dispatcher::RetryStrategy* strategy, std::function<SendResult(int)> outcome) {
        logs.clear();
        // Shared because the send and sleep functions given to `io` both write to it and are kept
        // there as copies. Its content is moved out only after the call has ended, when neither of
        // them runs any more.
        auto out = std::make_shared<Run>();
        const DriverIo io = DriverIo::scripted(
            {[out, outcome](HsmConnection&, marshaling::HsmRequest) -> boost::asio::awaitable<SendOutcome> {
                 co_return SendOutcome{outcome(++out->sends)};
             },
             {},
             [out](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
                 // Records the wait and returns at once, so a strategy asking for seconds costs
                 // the test no time.
                 out->sleeps.push_back(d);
                 co_return;
             }});
        auto connection = make_connection();
        out->result = rt.run(testing::send_scripted<marshaling::HsmResponse>(*connection, strategy, io));
        out->warnings = messages_at(logs, warn);
        return std::move(*out);
    }
};

TEST_F(ThrottlingRetryTest, OnlyThrottledAnswersAreSentAgain) {
    const auto one_ms = always(std::chrono::milliseconds(1));
    // Declines from the first question on, which sets it apart from having no strategy: a null
    // strategy ends the call silently, while this one leaves an exhaustion warning.
    const ScriptedRetry declines([](std::uint8_t) { return std::optional<std::chrono::nanoseconds>(); });
    const auto throttled_once = [](int n) { return n == 1 ? kThrottled : kAnswered; };
    const auto always_throttled = [](int) { return kThrottled; };
    // The error is captured by value and copied into a new result at each call, because the
    // outcome is asked for once by the send and once more when the expected text is made.
    const auto fails_with = [](HsmConnectionError e) { return [e](int) { return SendResult(std::unexpected(e)); }; };
    struct Case {
        const char* name;
        const dispatcher::RetryStrategy* strategy;
        std::function<SendResult(int)> outcome;
        int sends;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"no retry strategy", nullptr, always_throttled, 1, {}},
        {"throttled once, then answered", &one_ms, throttled_once, 2, {hl001("1ms", 1)}},
        {"throttled as a connection error", &one_ms,
         [](int n) {
             // Throttling can also arrive as an error instead of an answer with status 187. Both
             // must lead to the same wait line and the same resend.
             return n == 1 ? SendResult(std::unexpected(HsmConnectionError::server_response_error(
                                 FirmwareError::with_code(FirmwareErrorKind::Throttled, 187))))
                           : kAnswered;
         },
         2, {hl001("1ms", 1)}},
        {"connection lost", &one_ms, fails_with(HsmConnectionError(HsmConnectionErrorKind::Disconnected)), 1, {}},
        {"answer not decrypted", &one_ms,
         fails_with(HsmConnectionError::boxing(HsmConnectionErrorKind::E2eResponseProcessingError,
                                               HsmConnectionError(HsmConnectionErrorKind::Disconnected))),
         1, {}},
        {"bad record on the HSM", &one_ms,
         fails_with(HsmConnectionError::server_response_error(FirmwareError::with_code(FirmwareErrorKind::InternalError, 2))),
         1, {}},
        {"session handle mismatch", &one_ms, fails_with(HsmConnectionError(HsmConnectionErrorKind::E2eSessionHandleMismatch)),
         1, {}},
        // A full audit log does not empty itself while we wait.
        {"audit log full", &one_ms, [](int) { return answer(261); }, 1, {}},
        {"audit log full as a connection error", &one_ms,
         fails_with(HsmConnectionError::server_response_error(FirmwareError(FirmwareErrorKind::AuditLogFull))), 1, {}},
        {"strategy declines", &declines, always_throttled, 1, {exhausted(1, "Throttled")}},
        // The strategy is asked before the verdict is looked at.
        {"strategy declines a lost connection", &declines,
         fails_with(HsmConnectionError(HsmConnectionErrorKind::Disconnected)), 1, {exhausted(1, "ConnectionError")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Run r = run(c.strategy, c.outcome);
        EXPECT_EQ(r.sends, c.sends);
        // A wait lies only between two sends: one send means no sleep, two sends mean one. A sleep
        // after the last send would show up here.
        EXPECT_EQ(r.sleeps.size(), static_cast<std::size_t>(c.sends - 1));
        EXPECT_EQ(r.warnings, c.warnings);
        // The expected result is made by asking the outcome again for the number of the last send.
        // This works because the outcomes depend on that number alone and keep no state between
        // calls.
        EXPECT_EQ(describe(r.result), describe(c.outcome(c.sends))) << "the last send's result is the call's";
    }
}

TEST_F(ThrottlingRetryTest, WaitIsLoggedInWholeMilliseconds) {
    struct Case {
        std::chrono::nanoseconds wait;
        const char* text;
    };
    // The text is cut, not rounded: 999 us becomes 0ms, and 2,000,999,999 ns becomes 2000ms
    // although it is almost 2001.
    for (const auto& c : {Case{std::chrono::milliseconds(1500), "1500ms"}, Case{std::chrono::microseconds(999), "0ms"},
                          Case{std::chrono::nanoseconds(2'000'999'999), "2000ms"}}) {
        SCOPED_TRACE(c.text);
        const auto strategy = always(c.wait);
        const Run r = run(&strategy, [](int n) { return n == 1 ? kThrottled : kAnswered; });
        EXPECT_EQ(r.warnings, std::vector<std::string>{hl001(c.text, 1)});
        // Only the log text loses precision; the sleep still gets the wait to the nanosecond.
        EXPECT_EQ(r.sleeps, std::vector<std::chrono::nanoseconds>{c.wait});
    }
}

TEST_F(ThrottlingRetryTest, StandardStrategySendsThreeTimes) {
    // Two retries after the first send make three sends. The third warning is the exhaustion line,
    // as the strategy is asked once more after the last throttled answer.
    const dispatcher::StandardRetry standard(std::chrono::seconds(20), 2);
    const Run r = run(&standard, [](int) { return kThrottled; });
    EXPECT_EQ(r.sends, 3);
    ASSERT_EQ(r.warnings.size(), 3U);
    // Reads the number after "waiting ", which is 8 characters long; parsing stops at the "ms"
    // that follows. If no digits are found, `ms` stays -1 and the lower bound check fails.
    const auto wait_ms = [](const std::string& line) {
        const auto from = line.find("waiting ") + 8;
        long ms = -1;
        std::from_chars(line.data() + from, line.data() + line.size(), ms);
        return ms;
    };
    for (int retry = 1; retry <= 2; ++retry) {
        const std::string& line = r.warnings[static_cast<std::size_t>(retry - 1)];
        EXPECT_NE(line.find(fmt::format("ms for retry #{} on {}.", retry, kAddress)), std::string::npos) << line;
        EXPECT_GE(wait_ms(line), 0);
        // The exact wait is not fixed here, only its upper bound, which doubles: below 2000 ms for
        // retry 1 and below 4000 ms for retry 2.
        EXPECT_LT(wait_ms(line), 1000L << retry);
    }
    EXPECT_EQ(r.warnings[2], exhausted(3, "Throttled"));
    EXPECT_EQ(describe(r.result), describe(kThrottled));
}

TEST_F(ThrottlingRetryTest, AtMost256Sends) {
    const auto strategy = always(std::chrono::nanoseconds(1));
    const Run r = run(&strategy, [](int) { return kThrottled; });
    // The first send plus 255 resends. The 256 warnings are 255 wait lines and one closing line,
    // so index 254 holds retry #255 and index 255 the limit message. The wait of 1 ns is logged as
    // 0ms.
    EXPECT_EQ(r.sends, 256);
    ASSERT_EQ(r.warnings.size(), 256U);
    EXPECT_EQ(r.warnings[254], hl001("0ms", 255));
    EXPECT_EQ(r.warnings[255], "Max retry #255 reached. Will not retry further.");
}

TEST_F(ThrottlingRetryTest, DisconnectedConnectionSendsNothing) {
    // Nothing connects this connection, so each kind of send must fail when it looks for the
    // connected record.
    auto connection = make_connection();
    marshaling::HsmRequest request;
    // The lambdas only start a send and hand back its awaitable. They refer to `connection` and
    // `request`, which outlive the loop that runs them one after another.
    const std::function<boost::asio::awaitable<SendResult>()> sends[] = {
        [&] { return send_with_throttling_retry(*connection, request); },
        [&] { return send_crypto_with_throttling_retry(*connection, request); },
        [&] { return send_request(*connection, request); },
        [&] { return send_without_e2e(*connection, request); },
    };
    for (const auto& send : sends) ASSERT_THAT(rt.run(send()), IsError(HsmConnectionErrorKind::Disconnected));
    // Makes a new request for each case, because the send functions take theirs by value and own
    // it until they end.
    const auto secret = [] { return marshaling::SecretHsmRequest({}, {}, secret_alloc::SecretVec()); };
    // The calls below return different result types, so only the error kind is kept. Success
    // becomes an empty optional, which never equals Disconnected and so fails the case.
    const auto kind_of = [](const auto& r) { return r ? std::optional<HsmConnectionErrorKind>() : r.error().kind(); };
    struct Case {
        const char* name;
        std::function<std::optional<HsmConnectionErrorKind>()> send;
    };
    const Case cases[] = {
        {"with a time limit", [&] { return kind_of(rt.run(send_request_with_timeout(*connection, request, 1s))); }},
        {"secret request", [&] { return kind_of(rt.run(send_secret_request(*connection, secret()))); }},
        {"secret request with retry",
         [&] { return kind_of(rt.run(send_with_throttling_retry(*connection, secret()))); }},
        {"secret answer", [&] { return kind_of(rt.run(send_request_with_secret_response(*connection, request))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.send(), HsmConnectionErrorKind::Disconnected);
    }
}

}  // namespace throttled_send_test
}  // namespace velmora::connection
