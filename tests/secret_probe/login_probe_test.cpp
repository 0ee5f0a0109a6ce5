// The login's secrets against a simulated HSM: the password encryption key the HSM hands out
// at bring-up, over a bring-up, a login and the teardown; and a PIN without ":", which is
// read and refused for want of a password.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/credentials.hpp"
#include "secret_probe/session_probe_fixture.hpp"
#include "session/lifecycle/lifecycle_errors.hpp"
#include "session/records/login_user_errors.hpp"

namespace login_probe_test {
namespace probe = velmora::test::probe;
namespace common = velmora::common;
namespace session = velmora::session;

using LoginProbe = probe::SessionProbeSuite;

// Both cases hand the probe a secret's bytes, let the client use the secret and be torn down, and
// only then read how many freed blocks held it. A control then leaves the same bytes behind on
// purpose, so a count of zero cannot come from a probe that misses them. The view returned here
// copies nothing, so the text must outlive it; both callers pass a view of a string literal.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST_F(LoginProbe, ThePasswordEncryptionKeyLeavesNoCopy) {
    ASSERT_NO_FATAL_FAILURE(start_node());
    std::array<std::uint8_t, 32> pek{};
    {
        const probe::Pause pause;
        const auto details = cluster_->mgmt(0).server_details();
        ASSERT_EQ(details.size(), 64u);
        // The key is bytes 24 to 55 of the 64, with 8 more after it; the size check above keeps
        // the copy in range.
        std::copy_n(details.begin() + 24, pek.size(), pek.begin());
    }
    // Armed before the bring-up, because that is when the client first receives the key.
    probe::arm({pek});
    ASSERT_NO_FATAL_FAILURE(bring_up());
    {
        const common::PinBasedAuthentication source(
            common::SecretVec::from_string(std::string(probe::kProbeUser) + ":" + std::string(probe::kProbePassword)));
        const auto login = rt_->run(session_->login_detailed(source), velmora::sim::testing::kSessionLongWait);
        EXPECT_TRUE(login.has_value());
    }
    tear_down_client();
    // Read before the control, whose deliberate copy must not be part of the count.
    const std::size_t seen = probe::hits();
    EXPECT_TRUE(probe::seen_when_left_behind(pek)) << "control: the key as the HSM hands it out, left behind";
    probe::disarm();
    EXPECT_EQ(seen, 0u) << probe::hit_stacks();
}

TEST_F(LoginProbe, APinWithoutADelimiterLeavesNoCopy) {
    constexpr std::string_view kPin = "pin-without-any-delimiter";
    ASSERT_NO_FATAL_FAILURE(start_node());
    ASSERT_NO_FATAL_FAILURE(bring_up());
    ::setenv("VELMORA_PIN", std::string(kPin).c_str(), 1);
    // Armed only after setenv, whose temporary string has by then been freed with the PIN in it
    // and would otherwise count.
    probe::arm({bytes_of(kPin)});
    {
        const auto source = common::find_credential_source();
        ASSERT_NE(source, nullptr);
        const auto login = rt_->run(session_->login_detailed(*source), velmora::sim::testing::kSessionLongWait);
        ASSERT_FALSE(login.has_value());
        const auto* first = session::first_error(login.error());
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->kind(), velmora::core::LoginErrorKind::IncorrectAuthenticationCredentials);
    }
    tear_down_client();
    const std::size_t seen = probe::hits();
    EXPECT_TRUE(probe::seen_when_left_behind(bytes_of(kPin))) << "control: the PIN as read, left behind";
    probe::disarm();
    ::unsetenv("VELMORA_PIN");
    EXPECT_EQ(seen, 0u) << probe::hit_stacks();
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "password missing from UserCredentials."));
}

}  // namespace login_probe_test
