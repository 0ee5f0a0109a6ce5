#pragma once
// A provider table of its own for unit tests: the runtime is started from a fixed text,
// the provider session is a fake that counts its logins and logouts, and the logout's
// answer is chosen by the test. No HSM is involved.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "common/provider_session.hpp"
#include "common/runtime.hpp"
#include "ksp/export_frame.hpp"
#include "ksp/ksp_context.hpp"
#include "support/log_capture.hpp"

namespace velmora::ksp::test_context {

class FakeLoginSession final : public common::LoginSession {
public:
    [[nodiscard]] boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> session_login(
        const common::CredentialSource& /*source*/) override {
        co_return std::expected<void, core::InnerErrorBox>{};
    }
    [[nodiscard]] boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> session_logout() override {
        co_return std::expected<void, core::InnerErrorBox>{};
    }
};

struct FakeServiceState {
    std::atomic<int> starts{0};
    std::atomic<int> sessions{0};
    std::atomic<int> logouts{0};
    bool fail_start = false;
    bool fail_session = false;
    bool fail_logout = false;
    std::string options;  // the cluster's "options" object text, empty for none
    // Run inside the session's opening (its login) and inside the logout, where a test
    // may hold them as a slow HSM would.
    std::function<void()> during_login;
    std::function<void()> during_logout;
};

inline std::string fake_config_text(const std::string& options) {
    return R"({"logging":{"log_type":"term","log_level":"trace"},"clusters":[{"type":"ark1","cluster":{"hsm_ca_file":"/ca",)" +
           (options.empty() ? std::string() : R"("options":)" + options + ",") +
           R"("servers":[{"hostname":"h","port":1,"enable":true}]}}]})";
}

inline KspContext::Services fake_services(std::shared_ptr<FakeServiceState> state) {
    KspContext::Services s;
    s.start_runtime = [state]() -> std::expected<std::shared_ptr<common::WindowsRuntime>, common::ConfigurationInitError> {
        ++state->starts;
        if (state->fail_start) return std::unexpected(common::ConfigurationInitError::no_cluster_configuration());
        auto started = common::initialize_runtime(fake_config_text(state->options));
        if (!started) return std::unexpected(common::ConfigurationInitError::config_initialization(started.error()));
        return common::WindowsRuntime::create(std::move(*started));
    };
    s.open_session = [state](std::shared_ptr<common::WindowsRuntime> runtime)
        -> std::expected<common::WindowsProvider, common::ProviderSessionError> {
        ++state->sessions;
        if (state->during_login) state->during_login();
        if (state->fail_session) {
            return std::unexpected(common::ProviderSessionError::authentication(common::CredentialLoginError::no_credentials()));
        }
        return common::WindowsProvider{std::move(runtime), nullptr, std::make_shared<FakeLoginSession>()};
    };
    s.logout = [state](std::shared_ptr<common::LoginSession>) -> std::expected<void, common::CredentialLoginError> {
        ++state->logouts;
        if (state->during_logout) state->during_logout();
        if (state->fail_logout) return std::unexpected(common::CredentialLoginError::runtime_error());
        return {};
    };
    return s;
}

// A context with fake services and a log capture; the log bootstrap runs before any capture.
class ContextSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { (void)ensure_log_bootstrap(); }
    void TearDown() override {
        for (std::uint64_t h : opened_) (void)context_->close_provider(h);
    }
    std::uint64_t open(std::string name = std::string(kProviderName)) {
        auto h = context_->open_provider(std::move(name));
        EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().display());
        if (!h) return 0;
        opened_.push_back(*h);
        return *h;
    }

    test_support::LogCapture logs_;
    std::shared_ptr<FakeServiceState> state_ = std::make_shared<FakeServiceState>();
    std::unique_ptr<KspContext> context_ = std::make_unique<KspContext>(fake_services(state_));
    std::vector<std::uint64_t> opened_;
};

}  // namespace velmora::ksp::test_context
