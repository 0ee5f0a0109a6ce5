#pragma once
// A Ready HsmConnection on the simulated HSM over loopback, for the password encryption
// and login tests: management session 0x2A, cryptographic session 0x3A, an officer
// "admin" with the password "officer-pw", and a throttling retry that waits 1 ms.

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "connection/tests/loopback_fixture.hpp"

namespace velmora::connection::login_testing {

using namespace std::chrono_literals;
using marshaling::Bytes;
using testing::kCryptoHandle;
using testing::kManagementHandle;

inline constexpr std::uint32_t kAppFlags = 0x01020304;  // the initialisation value bound into passwords
inline constexpr std::string_view kOfficerPassword = "officer-pw";

// Up to three retries, 1 ms apart.
class QuickRetry final : public dispatcher::RetryStrategy {
public:
    std::string debug() const override { return "QuickRetry"; }
    std::optional<std::chrono::nanoseconds> retry_wait_for_attempt(std::uint8_t attempt) const override {
        if (attempt > 3) return std::nullopt;
        return std::chrono::milliseconds(1);
    }
    std::unique_ptr<dispatcher::RetryStrategy> clone_box() const override { return std::make_unique<QuickRetry>(*this); }
};

class LoginLoopbackTest : public testing::LoopbackHsmTest {
public:
    void SetUp() override {
        sim::MgmtConfig config;
        config.officer_password = Bytes(kOfficerPassword.begin(), kOfficerPassword.end());
        config.app_flags = kAppFlags;
        start_simulator("login", config);
        pool_->retry_strategy = std::make_shared<const QuickRetry>();
    }

    std::shared_ptr<HsmConnection> connected() {
        auto c = unconnected();
        auto result = rt_.run(connect_hsm_connection(c));
        if (!result) ADD_FAILURE() << result.error().display();
        return c;
    }
    // The password encryption key the simulator handed out.
    std::array<std::uint8_t, 32> pek() const {
        const Bytes details = mgmt_->server_details();
        std::array<std::uint8_t, 32> key{};
        std::copy_n(details.begin() + 24, key.size(), key.begin());
        return key;
    }
    std::size_t errors_recorded(const std::shared_ptr<HsmConnection>& c) {
        auto metrics = c->get_connection_metrics().value();
        return metrics->error_timestamps().size();
    }

    // Static: connections still running on the runtime may ask it while the fixture goes.
};

}  // namespace velmora::connection::login_testing
