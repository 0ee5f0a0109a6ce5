// The login's secrets against a simulated HSM: the password encryption key the HSM hands out
// at bring-up, over a bring-up, a login and the teardown.
#include <string>

#include <gtest/gtest.h>

#include "common/credentials.hpp"
#include "secret_probe/session_probe_fixture.hpp"

namespace login_probe_test {
namespace probe = velmora::test::probe;
namespace common = velmora::common;

using LoginProbe = probe::SessionProbeSuite;

TEST_F(LoginProbe, ThePasswordEncryptionKeyLeavesNoCopy) {
    ASSERT_NO_FATAL_FAILURE(start_node());
    std::array<std::uint8_t, 32> pek{};
    {
        const probe::Pause pause;
        const auto details = cluster_->mgmt(0).server_details();
        ASSERT_EQ(details.size(), 64u);
        std::copy_n(details.begin() + 24, pek.size(), pek.begin());
    }
    probe::arm({pek});
    ASSERT_NO_FATAL_FAILURE(bring_up());
    {
        const common::PinBasedAuthentication source(
            common::SecretVec::from_string(std::string(probe::kProbeUser) + ":" + std::string(probe::kProbePassword)));
        const auto login = rt_->run(session_->login_detailed(source), velmora::sim::testing::kSessionLongWait);
        EXPECT_TRUE(login.has_value());
    }
    tear_down_client();
    const std::size_t seen = probe::hits();
    probe::disarm();
    EXPECT_EQ(seen, 0u) << probe::hit_stacks();
}

}  // namespace login_probe_test
