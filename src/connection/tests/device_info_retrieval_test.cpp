// The HSM information of one connection against the simulated HSM over loopback: the
// answer with the connection's bring-up values, refused answers and their metrics.

#include <gtest/gtest.h>

#include "connection/device_info_retrieval.hpp"
#include "connection/tests/lifecycle_fakes.hpp"
#include "connection/tests/loopback_fixture.hpp"

namespace velmora::connection {
namespace device_info_retrieval_test {

using namespace testing;
using marshaling::Bytes;

// Runs retrieve_hsm_information against a simulator whose management values are fixed in SetUp,
// and checks the answer, the error mapping and the error count kept in the connection's metrics.
// Tests that need a live connection get it from connected() first and install a refusal or a fault
// afterwards, so that bring-up succeeds and the information request alone meets it. The firmware
// mapping is also checked directly, without a simulator.
constexpr std::uint8_t kLibraryMsgType = 0x56;
constexpr std::uint16_t kHsmInfoOpcode = 0x94;

class DeviceInfoRetrievalTest : public LoopbackHsmTest {
public:
    void SetUp() override {
        sim::MgmtConfig mgmt;
        mgmt.serial = "SIM0000042";
        mgmt.model = "Model Q";
        // The two halves differ so that a swap would show: 7 and 9 must come back as 7 * 2^32 + 9
        // = 30064771081.
        mgmt.partition_value_high = 7;
        mgmt.partition_value_low = 9;
        mgmt.fips_state = 3;
        start_simulator("device-info", mgmt);
    }

    // A failed bring-up marks the test as failed but still returns the connection, because a fatal
    // assertion cannot be used in a function that returns a value.
    std::shared_ptr<HsmConnection> connected() {
        auto c = unconnected();
        auto result = rt_.run(connect_hsm_connection(c, updater_));
        if (!result) ADD_FAILURE() << result.error().display();
        return c;
    }
    // Needs a connection that still holds its record, since value() throws when the accessor
    // answers with an error.
    std::size_t errors_recorded(HsmConnection& c) {
        return c.get_connection_metrics().value()->error_timestamps().size();
    }
    // The HSM answers its information record with `code` as the record's own response code.
    void answer_with_code(std::uint32_t code) {
        // The code is captured by value because the handler runs after this function has returned.
        sim_->on(kLibraryMsgType, kHsmInfoOpcode, [code](const sim::SimRequest&) {
            Bytes out(748, 0);
            // Writes the code big-endian into the first four bytes: 183 becomes 00 00 00 B7 and
            // 0x40000040 becomes 40 00 00 40. The reply itself is ok, so the refusal is found only
            // by reading the record.
            for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(code >> (24 - 8 * i));
            return std::optional(sim::SimReply::ok(std::move(out)));
        });
    }

    std::shared_ptr<FakeStateUpdater> updater_ = std::make_shared<FakeStateUpdater>();
};

TEST_F(DeviceInfoRetrievalTest, AnswerCarriesTheConnectionsBringUpValues) {
    auto connection = connected();
    auto hsm = rt_.run(retrieve_hsm_information(*connection));
    ASSERT_TRUE(hsm) << hsm.error().display();
    EXPECT_EQ(hsm->info.text_a, "SIM0000042");
    EXPECT_EQ(hsm->info.model, "Model Q");
    EXPECT_EQ(hsm->partition_value, (std::uint64_t{7} << 32) | 9U);
    EXPECT_EQ(hsm->fips_state, 3U);
    EXPECT_EQ(errors_recorded(*connection), 0U);
}

TEST_F(DeviceInfoRetrievalTest, RefusedAnswersMapAndCountAgainstTheConnection) {
    struct Case {
        const char* name;
        std::uint32_t code;
        std::string_view debug_prefix;
        std::size_t errors_added;
    };
    // Mapping and counting are separate decisions: 183 and 192 share a debug prefix, yet only 192
    // adds an error timestamp.
    const Case cases[] = {
        {"invalid length", 183, "Provider(InternalError(", 0},
        {"device failure", 152, "Device(DeviceError)", 1},
        {"token not present", 0x40000040, "Device(Disconnected)", 1},
        {"function failed", 192, "Provider(InternalError(", 1},
    };
    // One connection serves all the cases, so its count runs on from 0 to 3 and each pass compares
    // with its own starting value. It also shows that an answer mapped to Disconnected leaves the
    // metrics reachable.
    auto connection = connected();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer_with_code(c.code);
        const std::size_t before = errors_recorded(*connection);
        auto hsm = rt_.run(retrieve_hsm_information(*connection));
        ASSERT_FALSE(hsm);
        EXPECT_TRUE(hsm.error().debug().starts_with(c.debug_prefix)) << hsm.error().debug();
        EXPECT_EQ(errors_recorded(*connection), before + c.errors_added);
    }
    EXPECT_EQ(logs_.count(spdlog::level::warn, "UX000: Failed to retrieve metrics"), 0U);
}

TEST(DeviceInfoErrorTest, FirmwareMapping) {
    using K = core::FirmwareErrorKind;
    // Covers errors built with and without a response code; Throttled has no device error of its
    // own and ends up as a provider error.
    const std::pair<core::FirmwareError, std::string_view> cases[] = {
        {core::FirmwareError::with_code(K::DeviceFailure, 152), "Device(DeviceError)"},
        {core::FirmwareError(K::TokenNotPresent), "Device(Disconnected)"},
        {core::FirmwareError::with_code(K::InvalidLength, 183), "Provider(InternalError("},
        {core::FirmwareError(K::Throttled), "Provider(InternalError("},
    };
    for (const auto& [firmware, expected] : cases) {
        SCOPED_TRACE(firmware.debug());
        const DeviceInfoError error = device_info_error_from_firmware_error(firmware);
        EXPECT_TRUE(error.debug().starts_with(expected)) << error.debug();
    }
}

TEST_F(DeviceInfoRetrievalTest, DisconnectedConnectionSendsNothing) {
    auto connection = unconnected();
    auto hsm = rt_.run(retrieve_hsm_information(*connection));
    ASSERT_FALSE(hsm);
    EXPECT_EQ(hsm.error().debug(), "Device(Disconnected)");
    // Zero accepted connections proves that the request neither reached the simulator nor
    // triggered a connect.
    EXPECT_EQ(sim_->connections_accepted(), 0U);
    EXPECT_EQ(logs_.count(spdlog::level::err, "Error creating get info request"), 0U);
}

TEST_F(DeviceInfoRetrievalTest, ThrottledAnswerIsAskedAgain) {
    sim::HsmSimulator* hsm = sim_.get();
    // Set before connected(), because a connection takes its own copy of the strategy when it is
    // created. Clearing the faults here makes the second attempt succeed.
    pool_->retry_strategy = std::make_shared<const ScriptedRetry>([hsm](std::uint8_t) {
        hsm->set_faults({});  // room again by the next attempt
        return std::optional<std::chrono::nanoseconds>(5ms);
    });
    auto connection = connected();
    sim::Faults throttled;
    throttled.throttle_status = sim::kThrottledStatus;
    // Throttling starts only after bring-up, and the log is cleared with it, so the single warning
    // expected below belongs to the retrieval.
    sim_->set_faults(throttled);
    logs_.clear();

    auto answer = rt_.run(retrieve_hsm_information(*connection));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->info.text_a, "SIM0000042");
    EXPECT_EQ(logs_.count(spdlog::level::warn, "HL001: Throttling request"), 1U);
}

}  // namespace device_info_retrieval_test
}  // namespace velmora::connection
