#include <gtest/gtest.h>

#include <functional>

#include "cluster/tests/pool_fixtures.hpp"
#include "provider/cluster_provider.hpp"
#include "provider/device_info.hpp"
#include "support/log_capture.hpp"

namespace velmora::provider {
namespace device_info_test {

using test_support::LogCapture;

TEST(DecodeFipsState, TextsAndUnknownValues) {
    struct Case {
        std::int32_t value;
        std::string_view text;
        bool logged;
    };
    const Case cases[] = {
        {-1, "0xFFFF_FFFF [zeroized]", false},
        {0, "0 [non-FIPS mode with single factor authentication]", false},
        {1, "1 [non-FIPS mode with two factor authentication(unsupported)]", false},
        {2, "2 [FIPS mode with single factor authentication]", false},
        {3, "3 [FIPS mode with two factor authentication]", false},
        {7, "unknown", true},
        {-2, "unknown", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        LogCapture logs;
        EXPECT_EQ(decode_fips_state(c.value), c.text);
        const auto lines = logs.lines();
        if (c.logged) {
            EXPECT_EQ(lines, std::vector<std::string>{"error|Unknown FIPS state value: " + std::to_string(c.value)});
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

connection::HsmInformation sample_information() {
    connection::HsmInformation hsm;
    hsm.info.text_a = "SIM0000001";
    hsm.info.model = "Model Q";
    hsm.info.version_text = "3.4";
    hsm.info.text_d = "label";
    hsm.info.text_e = "not copied";
    for (std::size_t i = 0; i < hsm.info.block.size(); ++i) hsm.info.block[i] = static_cast<std::uint8_t>(i + 1);
    hsm.info.value_468 = 0x3FC00000;  // 1.5f
    hsm.info.byte_2 = 0x12;
    hsm.info.byte_3 = 0x34;
    hsm.partition_value = 0x0000000700000009;
    hsm.fips_state = 0xFFFFFFFF;
    return hsm;
}

TEST(AssembleDeviceInfo, FieldsComeFromTheAnswerAndTheConnection) {
    LogCapture logs;
    const DeviceInfo d =
        assemble_device_info(sample_information(), std::nullopt, "10.0.0.1:2225", cluster::FeatureSet{8, 0, 1});
    EXPECT_EQ(d.name, "10.0.0.1:2225");
    EXPECT_EQ(d.texts, (std::array<std::string, 4>{"SIM0000001", "Model Q", "3.4", "label"}));
    EXPECT_EQ(d.fips_state, "0xFFFF_FFFF [zeroized]");
    EXPECT_EQ(d.server_features, (std::vector<std::uint8_t>{0, 1, 8}));
    EXPECT_EQ(d.manufacturer, "Hollent Semiconductors, Inc.");
    EXPECT_EQ(d.block, sample_information().info.block);
    EXPECT_EQ(d.partition_high, 7U);
    EXPECT_EQ(d.partition_low, 9U);
    EXPECT_EQ(d.value, 1.5F);
    EXPECT_EQ(d.byte_2, 0x12);
    EXPECT_EQ(d.byte_3, 0x34);
    EXPECT_TRUE(d.flag);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"trace|Populating DeviceInfo"});
}

TEST(AssembleDeviceInfo, GivenNameWinsAndManufacturerIsFixed) {
    auto hsm = sample_information();
    hsm.info.text_a = "Another Vendor Inc.";
    hsm.fips_state = 2;
    const DeviceInfo d = assemble_device_info(std::move(hsm), "cluster-1", "10.0.0.1:2225", {});
    EXPECT_EQ(d.name, "cluster-1");
    EXPECT_EQ(d.manufacturer, "Hollent Semiconductors, Inc.");
    EXPECT_EQ(d.fips_state, "2 [FIPS mode with single factor authentication]");
    EXPECT_TRUE(d.server_features.empty());
}

TEST(NoDeviceConnection, LoggedOnceAsADisconnectedDevice) {
    LogCapture logs;
    const connection::DeviceInfoError e = no_device_connection();
    EXPECT_EQ(e.debug(), "Device(Disconnected)");
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"error|No available connections to device"});
}

// The provider's entry points when no HSM is usable: the lookup gives up, nothing is
// asked, and the ERROR line is written once. Asking HSMs runs against the simulator.
TEST(ProviderDeviceInfo, WithoutAUsableHsmTheDeviceIsDisconnected) {
    using namespace std::chrono_literals;
    const struct {
        std::string name;
        // What the call gave: the error's debug form, or the number of records.
        std::function<std::string(sim::ClientRuntime&, const Ark1Connection&)> call;
        std::string expected;
    } cases[] = {
        {"one record",
         [](sim::ClientRuntime& rt, const Ark1Connection& p) {
             auto info = rt.run(get_device_info(p));
             return info ? std::string("a record") : info.error().debug();
         },
         "Device(Disconnected)"},
        {"every record",
         [](sim::ClientRuntime& rt, const Ark1Connection& p) {
             return std::to_string(rt.run(get_all_device_info(p)).size()) + " records";
         },
         "0 records"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cluster::testing::PoolFixture fx;
        for (const char* host : {"hsm-a", "hsm-b"}) fx.backend->fail(host, cluster::testing::send_failure("down"), 100);
        ProviderHooks hooks;
        hooks.pool = fx.hooks;
        hooks.pool_retry_initial = 0ns;
        hooks.pool_retry_maximum = 0ns;
        hooks.lookup_delay = 0ns;
        config::VelmoraCluster entry;
        entry.type = "ark1";
        entry.cluster.hsm_ca_file = "/nonexistent/ca.pem";  // only its path is kept
        for (const char* host : {"hsm-a", "hsm-b"}) entry.cluster.servers.push_back({host, 1792, true});
        auto provider = fx.rt.run(Ark1Connection::create(
            entry, false, core::build_client_info(core::ClientKind::Ksp, std::string("test-os")), false, hooks));
        ASSERT_TRUE(provider) << provider.error().display();
        const int bring_ups = fx.backend->total_bring_ups();
        fx.logs.clear();

        EXPECT_EQ(c.call(fx.rt, **provider), c.expected);
        EXPECT_EQ(fx.messages(connection::kDeviceInfoLogTarget, spdlog::level::info),
                  std::vector<std::string>{"Retrieving HSM information."});
        EXPECT_EQ(fx.messages(connection::kDeviceInfoLogTarget, spdlog::level::err),
                  std::vector<std::string>{"No available connections to device"});
        EXPECT_EQ(fx.backend->total_bring_ups(), bring_ups) << "the lookup only looks";
    }
}

}  // namespace device_info_test
}  // namespace velmora::provider
