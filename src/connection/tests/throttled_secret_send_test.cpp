// The throttled sends for answers held in secret memory: the same rules as for plain
// answers, the last answer handed back as it came.

#include "connection/request_loop.hpp"

#include <gtest/gtest.h>

#include "connection/tests/lifecycle_fakes.hpp"
#include "connection/tests/test_support.hpp"

namespace velmora::connection {
namespace throttled_secret_send_test {

using namespace testing;  // NOLINT(google-build-using-namespace): the connection fakes
using core::HsmConnectionError;
using core::HsmConnectionErrorKind;

constexpr const char* kAddress = "10.0.0.1:1792";

// The mark goes into the third payload byte, where the test reads it back at index 2. Set to the
// number of the send, it shows which answer came out at the end.
SecretSendResult secret_answer(std::uint32_t status, std::uint8_t mark) {
    marshaling::HsmResponse r;
    r.header.status = status;
    r.payload = {0x00, 0x01, mark};
    return marshaling::to_secret_response(std::move(r));
}

class ThrottledSecretSendTest : public ::testing::Test, public FakeConnectionFixture {};

TEST_F(ThrottledSecretSendTest, OnlyThrottledAnswersAreSentAgain) {
    // Retries 1 and 2 get a wait of 3 ms and a third is declined, so a call makes three sends at
    // most.
    const ScriptedRetry twice([](std::uint8_t attempt) {
        return attempt <= 2 ? std::optional<std::chrono::nanoseconds>(std::chrono::milliseconds(3)) : std::nullopt;
    });
    const struct {
        const char* name;
        std::function<SecretSendResult(int)> outcome;
        int sends;
        std::size_t warnings;
        // With every answer throttled the result is "187/3": the third answer comes back still
        // throttled, not turned into an error. The three warnings are then two waits and one line
        // for the declined retry.
        std::string last;  // status and mark of the answer handed back, or the error
    } cases[] = {
        {"answered at once", [](int n) { return secret_answer(0, static_cast<std::uint8_t>(n)); }, 1, 0, "0/1"},
        {"throttled once", [](int n) { return secret_answer(n == 1 ? 187 : 0, static_cast<std::uint8_t>(n)); }, 2, 1,
         "0/2"},
        {"throttled to the end", [](int n) { return secret_answer(187, static_cast<std::uint8_t>(n)); }, 3, 3, "187/3"},
        {"a lost connection is not sent again",
         [](int) { return SecretSendResult(std::unexpected(HsmConnectionError(HsmConnectionErrorKind::Disconnected))); },
         1, 0, "HSM is disconnected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lives through the whole table, so lines logged by the previous case would be
        // counted in this one.
        logs.clear();
        int sends = 0;
        const DriverIo io = DriverIo::scripted(
            {{},
             [&sends, &c](HsmConnection&, marshaling::HsmRequest) -> boost::asio::awaitable<SecretSendOutcome> {
                 // Counting before the call makes the first send number 1, which is the number the
                 // outcome functions test for.
                 co_return SecretSendOutcome{c.outcome(++sends)};
             },
             [](std::chrono::nanoseconds) -> boost::asio::awaitable<void> { co_return; }});
        auto connection = make_connection();
        auto last = rt.run(testing::send_scripted<marshaling::SecretHsmResponse>(*connection, &twice, io));
        EXPECT_EQ(sends, c.sends);
        EXPECT_EQ(messages_at(logs, spdlog::level::warn).size(), c.warnings);
        // Status and mark are joined so that one comparison covers both: "0/2" is a good status
        // carried by the second send's answer. An error has neither and is compared by its text.
        const std::string got = last ? std::to_string(last->header.status) + "/" + std::to_string(last->payload.as_slice()[2])
                                     : last.error().display();
        EXPECT_EQ(got, c.last);
    }
}

}  // namespace throttled_secret_send_test
}  // namespace velmora::connection
