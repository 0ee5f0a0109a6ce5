// The cluster's state updater: the login of the provider's user on a connection that
// joins (against the simulated HSM, directly and through a connect), and the clean-up
// of the open sessions' keys for a connection (over fake sessions and connections).

#include "cluster/state_updater.hpp"

#include <future>
#include <type_traits>

#include <gtest/gtest.h>

#include "async/notifier.hpp"
#include "connection/tests/lifecycle_fakes.hpp"
#include "connection/tests/login_loopback_fixture.hpp"
#include "support/error_matchers.hpp"

namespace velmora::cluster {
namespace state_updater_test {

using test_support::IsError;

using codec::UserType;
using connection::login_testing::kOfficerPassword;
using connection::login_testing::LoginLoopbackTest;
using core::LoginErrorKind;
using core::UpdateHsmConnectionErrorKind;
using spdlog::level::trace;
using spdlog::level::warn;

class SomeMfa final : public MfaCredentials {};

LoginRecord officer_login(std::string_view password = kOfficerPassword, bool mfa = false) {
    LoginRecord r;
    r.credentials.user_type = UserType::QX_CRYPTO_OFFICER;
    r.credentials.username = marshaling::new_fixed_username("admin").value();
    r.credentials.password = secret_alloc::SecretVec::from_string(std::string(password));
    if (mfa) r.mfa = std::make_unique<SomeMfa>();
    return r;
}

class StateUpdaterLoginTest : public LoginLoopbackTest {
protected:
    std::shared_ptr<SessionList> sessions_ = std::make_shared<SessionList>();
    std::shared_ptr<ClusterStateUpdater> updater_ = std::make_shared<ClusterStateUpdater>(sessions_);
};

TEST_F(StateUpdaterLoginTest, NothingIsSentWithoutAPasswordLogin) {
    auto connection = connected();
    // No login yet: success.
    EXPECT_TRUE(rt_.run(updater_->update_hsm_connection(*connection)));
    // MFA credentials cannot be replayed.
    rt_.run(updater_->set_login(officer_login(kOfficerPassword, true)));
    auto mfa = rt_.run(updater_->update_hsm_connection(*connection));
    ASSERT_THAT(mfa, IsError(UpdateHsmConnectionErrorKind::MfaCredentials));
    // Logged out again: success.
    rt_.run(updater_->clear_login());
    EXPECT_TRUE(rt_.run(updater_->update_hsm_connection(*connection)));
    EXPECT_EQ(mgmt_->login_requests(), 0U);
}

TEST_F(StateUpdaterLoginTest, LogsTheStoredUserIn) {
    const struct {
        std::string name;
        std::optional<std::uint32_t> hsm_answer;  // injected login status
        std::string_view password;
        std::optional<LoginErrorKind> refusal;    // nothing: success
        bool warned;
    } cases[] = {
        {"wrong password", std::nullopt, "not-the-password", LoginErrorKind::IncorrectAuthenticationCredentials, false},
        {"another user logged in", 158, kOfficerPassword, LoginErrorKind::AnotherUserAlreadyLoggedIn, false},
        {"already logged in counts as success", 159, kOfficerPassword, std::nullopt, true},
        {"logged in", std::nullopt, kOfficerPassword, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto connection = connected();
        if (c.hsm_answer) mgmt_->answer_next_logins({*c.hsm_answer});
        rt_.run(updater_->set_login(officer_login(c.password)));
        logs_.clear();
        auto result = rt_.run(updater_->update_hsm_connection(*connection));
        if (c.refusal) {
            ASSERT_FALSE(result) << c.name;
            ASSERT_THAT(result.error(), IsError(UpdateHsmConnectionErrorKind::Login)) << c.name;
            const auto* login = result.error().payload_as<core::LoginError>();
            ASSERT_NE(login, nullptr) << c.name;
            EXPECT_THAT(*login, IsError(*c.refusal)) << c.name;
        } else {
            EXPECT_TRUE(result) << c.name << ": " << result.error().display();
        }
        if (!c.hsm_answer) {  // the simulator's own verdict
            const auto handle = connection->get_management_session_handle().value();
            EXPECT_EQ(mgmt_->logged_in_user(handle), c.refusal ? std::nullopt : std::optional<std::string>("admin"))
                << c.name;
        }
        const std::string warning = fmt::format("CC000: Cannot login to HSM {} because a user is already logged in",
                                                connection->hsm_info().debug());
        EXPECT_EQ(logs_.count(warn, warning), c.warned ? 1U : 0U) << c.name;
    }
}

TEST_F(StateUpdaterLoginTest, ALogoutWaitsForALoginInFlight) {
    auto connection = connected();
    rt_.run(updater_->set_login(officer_login()));
    sim::Faults slow;
    slow.delay = std::chrono::milliseconds(300);
    sim_->set_faults(slow);

    // The login's own line: any other request of the connection could write a generic one
    // before the login has taken the record.
    const std::string request_out = "Created login request for the HSM.";
    const std::string login_answered = "Received login response from the HSM.";
    const std::size_t out_before = logs_.count(trace, request_out);
    const std::size_t answered_before = logs_.count(trace, login_answered);
    auto login = connection::testing::start(rt_, updater_->update_hsm_connection(*connection));
    // The login holds the record while it builds its request.
    ASSERT_TRUE(logs_.wait_for(trace, request_out, out_before + 1));
    // The slow answer keeps the login in flight: a logout that did not wait would end first.
    const auto log_out = [&]() -> boost::asio::awaitable<std::size_t> {
        co_await updater_->clear_login();
        co_return logs_.count(trace, login_answered);
    };
    auto logout = connection::testing::start(rt_, log_out());
    EXPECT_TRUE(test_support::wait_get(login));
    EXPECT_EQ(test_support::wait_get(logout), answered_before + 1) << "the logout ended before the login's answer";
    // Logged out: the next connection is left alone.
    EXPECT_TRUE(rt_.run(updater_->update_hsm_connection(*connection)));
    EXPECT_EQ(mgmt_->login_requests(), 1U);
}

// The record holds the user's secrets: it is moved, never copied.
static_assert(!std::is_copy_constructible_v<LoginRecord>);
static_assert(!std::is_copy_assignable_v<LoginRecord>);
static_assert(std::is_nothrow_move_constructible_v<LoginRecord>);

TEST_F(StateUpdaterLoginTest, AConnectWaitsForTheRecordBeingWritten) {
    auto connection = connected();
    EXPECT_EQ(rt_.run(updater_->logged_in_username()), std::nullopt);
    std::future<std::expected<void, connection::StateUpdateError>> login;
    {
        auto access = rt_.run(updater_->write_login());
        EXPECT_FALSE(access.record().has_value());
        login = connection::testing::start(rt_, updater_->update_hsm_connection(*connection));
        // Written after the connect began: it can only see this record, never the empty one.
        access.record().emplace(officer_login().credentials);
    }
    EXPECT_TRUE(test_support::wait_get(login));
    EXPECT_EQ(mgmt_->login_requests(), 1U);
    EXPECT_EQ(mgmt_->logged_in_user(connection->get_management_session_handle().value()), "admin");
    EXPECT_EQ(rt_.run(updater_->logged_in_username()), marshaling::new_fixed_username("admin").value());
    EXPECT_EQ(rt_.run(updater_->logged_in_user_type()), UserType::QX_CRYPTO_OFFICER);

    // Cleared through the access: nobody is logged in.
    rt_.run(updater_->write_login()).record().reset();
    EXPECT_EQ(rt_.run(updater_->logged_in_username()), std::nullopt);
    EXPECT_EQ(rt_.run(updater_->logged_in_user_type()), std::nullopt);
}

TEST_F(StateUpdaterLoginTest, AConnectLogsInThroughTheUpdaterOrStopsAtMfa) {
    using Kind = connection::HsmConnectionState::Kind;
    rt_.run(updater_->set_login(officer_login()));
    auto ready = unconnected();
    ASSERT_TRUE(rt_.run(connection::connect_hsm_connection(ready, updater_)));
    EXPECT_EQ(ready->state().kind(), Kind::Ready);
    EXPECT_EQ(mgmt_->logged_in_user(ready->get_management_session_handle().value()), "admin");

    rt_.run(updater_->set_login(officer_login(kOfficerPassword, true)));
    auto refused = unconnected();
    auto result = rt_.run(connection::connect_hsm_connection(refused, updater_));
    ASSERT_THAT(result, IsError(core::HsmConnectionErrorKind::InitializationError));
    EXPECT_EQ(refused->state().kind(), Kind::FailedAuthentication);
}

// ---------------------------------------------------------------- clean-up

class RecordingSession final : public TrackedSession {
public:
    explicit RecordingSession(std::uint64_t id) : id_(id) {}
    std::uint64_t session_id() const noexcept override { return id_; }
    boost::asio::awaitable<void> cleanup_ephemeral_keys_for_connection(
        connection::HsmConnection& connection) override {
        ++calls;
        seen = &connection;
        if (before_done) co_await before_done();
        co_return;
    }

    std::atomic<int> calls{0};
    std::atomic<const connection::HsmConnection*> seen{nullptr};
    std::function<boost::asio::awaitable<void>()> before_done;

private:
    std::uint64_t id_;
};

class StateUpdaterCleanupTest : public ::testing::Test, public connection::testing::FakeConnectionFixture {
protected:
    std::shared_ptr<RecordingSession> add_session(std::uint64_t id) {
        auto s = std::make_shared<RecordingSession>(id);
        sessions->sessions.push_back(s);
        return s;
    }

    std::shared_ptr<SessionList> sessions = std::make_shared<SessionList>();
    std::shared_ptr<ClusterStateUpdater> cluster_updater = std::make_shared<ClusterStateUpdater>(sessions);
};

TEST_F(StateUpdaterCleanupTest, EveryOpenSessionOnceClosedOnesSkipped) {
    auto connection = make_connection();
    auto first = add_session(1);
    add_session(2).reset();  // closed before the clean-up
    auto third = add_session(3);

    // As the connection's own clean-up runs it.
    rt.run(connection::cleanup_hsm_connection_state(*connection, cluster_updater));

    for (const auto& s : {first, third}) {
        EXPECT_EQ(s->calls.load(), 1) << s->session_id();
        EXPECT_EQ(s->seen.load(), connection.get()) << s->session_id();
    }
    EXPECT_EQ(logs.count(trace, "Cleanup for hsm connection 10.0.0.1:1792 initiated."), 1U);
    EXPECT_EQ(logs.count(trace, "Cleaning up ephemeral keys for session Session id: 1"), 1U);
    EXPECT_EQ(logs.count(trace, "Cleaning up ephemeral keys for session Session id: 2"), 0U);
    EXPECT_EQ(logs.count(trace, "Cleaning up ephemeral keys for session Session id: 3"), 1U);
    EXPECT_EQ(logs.count(warn, "Hsm connection cleanup failed"), 0U);
}

TEST_F(StateUpdaterCleanupTest, SessionsAreCleanedUpTogether) {
    // The first session finishes only once the second has started: one after the other
    // would never end.
    async::Notifier second_started;
    auto first = add_session(1);
    auto second = add_session(2);
    first->before_done = [&]() -> boost::asio::awaitable<void> { co_await second_started.notified(); };
    second->before_done = [&]() -> boost::asio::awaitable<void> {
        second_started.notify_one();
        co_return;
    };
    auto connection = make_connection();
    auto done = connection::testing::start(rt, cluster_updater->cleanup_hsm_connection(*connection));
    EXPECT_TRUE(test_support::wait_get(done));
}

TEST_F(StateUpdaterCleanupTest, AGoneProviderFailsTheCleanUp) {
    auto session = add_session(1);
    sessions.reset();
    auto connection = make_connection();
    auto result = rt.run(cluster_updater->cleanup_hsm_connection(*connection));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error()->display(), "Provider has disconnected.");
    EXPECT_EQ(session->calls.load(), 0);
}

}  // namespace state_updater_test
}  // namespace velmora::cluster
