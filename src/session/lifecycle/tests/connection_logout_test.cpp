// The logout of the user on one connection against the simulated HSM, the mTLS rule for
// an HSM that already ended the session, the firmware error map, and the reconnect that
// leaves a connection Ready with nobody logged in.

#include "session/lifecycle/connection_logout.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "connection/connection_login.hpp"
#include "connection/tests/login_loopback_fixture.hpp"
#include "support/error_matchers.hpp"

namespace velmora::session {
namespace connection_logout_test {

using test_support::IsError;

using connection::HsmConnection;
using connection::kAuthenticationLogTarget;
using connection::login_testing::kManagementHandle;
using connection::login_testing::kOfficerPassword;
using core::FirmwareError;
using core::FirmwareErrorKind;
using core::HsmConnectionError;
using session::LogoutErrorKind;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::trace;
using StateKind = connection::HsmConnectionState::Kind;

class LogoutLoopbackTest : public connection::login_testing::LoginLoopbackTest {
protected:
    // Logs the officer in on the given connection. It returns void because gtest's fatal
    // assertions need that; a failed login therefore ends this helper only, and the calling test
    // runs on.
    void log_in(const std::shared_ptr<HsmConnection>& connection) {
        connection::UserCredentials creds;
        creds.user_type = codec::UserType::QX_CRYPTO_OFFICER;
        creds.username = marshaling::new_fixed_username("admin").value();
        creds.password = secret_alloc::SecretVec::from_string(std::string(kOfficerPassword));
        auto result = rt_.run(connection::login_hsm_connection(*connection, creds));
        ASSERT_TRUE(result) << result.error().display();
    }
};

// All rows run on one connection and lean on their order. The first logs out, which leaves nobody
// logged in for the second; the third logs in again. A refused logout keeps the HSM's session, so
// the later rows find the user still there and skip the login.
TEST_F(LogoutLoopbackTest, LogsOutOrMapsTheHsmsRefusal) {
    struct Case {
        const char* name;
        bool logged_in;
        std::optional<std::uint32_t> answer;  // the HSM's refusal, forced
        std::optional<LogoutErrorKind> kind;  // nullopt: logged out
        std::string display;
        // Whether the refusal adds an entry to the connection's recorded errors beyond those the
        // send files itself.
        bool counted;
    };
    // The InternalError texts of the two failures carry the HSM's status in hex, 152 as 0x00000098
    // and 192 as 0x000000C0; the officer-only refusal has a text without a code. Of these rows,
    // only the two failures count against the connection.
    const Case cases[] = {
        {"logged in", true, std::nullopt, std::nullopt, "", false},
        {"nobody logged in", false, std::nullopt, LogoutErrorKind::UserNotLoggedIn, "No valid login found to logout",
         false},
        {"the other not-logged-in status", true, 167, LogoutErrorKind::UserNotLoggedIn,
         "No valid login found to logout", false},
        {"device failure counts against the connection", true, 152, LogoutErrorKind::InternalError,
         "The device failed to handle the request. Internal error code: 0x00000098", true},
        {"function failure counts against the connection", true, 192, LogoutErrorKind::InternalError,
         "An expected error has occurred while processing the request. Internal error code: 0x000000C0", true},
        {"an officer-only refusal does not", true, 161, LogoutErrorKind::InternalError,
         "An authenticated CO is required for this action.", false},
    };
    auto connection = connected();
    // The end-to-end send files an entry of its own for every answer; the refusal that is
    // never counted measures it.
    std::optional<std::size_t> send_entries;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.logged_in && !mgmt_->logged_in_user(kManagementHandle)) log_in(connection);
        if (c.answer) mgmt_->answer_next_logouts({*c.answer});
        // Cleared after the login, and the counters below are read after it too, so the checks
        // measure the logout alone.
        logs_.clear();
        const std::size_t sessions = mgmt_->logged_in_sessions();
        const std::size_t logouts = mgmt_->logout_requests();
        const std::size_t errors = errors_recorded(connection);
        auto result = rt_.run(logout_on_connection(connection));

        // One request per call, refused or not: a refusal is handed back and not retried.
        EXPECT_EQ(mgmt_->logout_requests() - logouts, 1U);
        EXPECT_EQ(logs_.count(trace, fmt::format("Logging out from {} and session 42", connection->hsm_info().debug())),
                  1U);
        EXPECT_EQ(logs_.count(trace, "Processing logout response for HSM"), 1U);
        // A successful logout takes one session off the HSM. The checks after this block read
        // result.error(), which a success does not have, so the row ends here.
        if (!c.kind) {
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(*result, LogoutOutcome::LoggedOut);
            EXPECT_EQ(mgmt_->logged_in_sessions(), sessions - 1);
            continue;
        }
        ASSERT_THAT(result, IsError(*c.kind, c.display));
        EXPECT_EQ(result.error().should_track_error_metric(), c.counted);
        EXPECT_EQ(mgmt_->logged_in_sessions(), sessions);
        const std::size_t added = errors_recorded(connection) - errors;
        // The second row is the first uncounted refusal, so it sets the baseline. If the send
        // files n entries there, the two counted failures must add n + 1 and the other refusals n.
        // The successful first row never reaches this line.
        if (!c.counted && !send_entries) send_entries = added;
        if (send_entries) {
            EXPECT_EQ(added, *send_entries + (c.counted ? 1 : 0));
        }
        EXPECT_EQ(logs_.count(trace, "update metrics error: " + result.error().debug()), 1U);
    }
}

// The connection's state is checked before anything else: the caller gets a device error, the HSM
// sees no request, and even the trace line that announces a logout is left out.
TEST_F(LogoutLoopbackTest, ADisconnectedConnectionSendsNothing) {
    auto connection = unconnected();
    auto result = rt_.run(logout_on_connection(connection));
    ASSERT_THAT(result, IsError(LogoutErrorKind::Device,
                                "Communication with the device was lost during the execution of the function."));
    EXPECT_EQ(mgmt_->logout_requests(), 0U);
    EXPECT_FALSE(logs_.contains(trace, "Logging out from"));
}

// Three things must hold together for a failed logout to pass as done: the kind InvalidSession,
// the code 9 and mTLS. The rows after the first break one or more of them: no mTLS, code 144,
// another kind, or no firmware answer at all.
TEST(LogoutVerdictTest, OnlyTheInvalidSessionCodeOverMtlsEndsTheLogout) {
    // Wraps a firmware error as the server's response, so that firmware_error() finds it; the lost
    // connection in the last row is built without one.
    const auto answered = [](FirmwareError fw) { return HsmConnectionError::server_response_error(fw); };
    struct Case {
        const char* name;
        HsmConnectionError error;
        bool uses_mtls;
        bool session_end;
    };
    const Case cases[] = {
        {"invalid session 9 over mTLS", answered(FirmwareError::with_code(FirmwareErrorKind::InvalidSession, 9)), true,
         true},
        {"invalid session 9 without mTLS", answered(FirmwareError::with_code(FirmwareErrorKind::InvalidSession, 9)),
         false, false},
        {"invalid session 144 over mTLS", answered(FirmwareError::with_code(FirmwareErrorKind::InvalidSession, 144)),
         true, false},
        {"throttled over mTLS", answered(FirmwareError::with_code(FirmwareErrorKind::Throttled, 187)), true, false},
        {"a lost connection over mTLS", HsmConnectionError(core::HsmConnectionErrorKind::Disconnected), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The predicate and the function that acts on it are checked on the same row, so they
        // cannot drift apart unnoticed.
        EXPECT_EQ(is_mtls_logout_session_end(c.error, c.uses_mtls), c.session_end);

        test_support::LogCapture logs;
        auto settled = settle_logout_send_failure(c.error, c.uses_mtls);
        // firmware_error() is null when the connection was lost, so it is tested before it is
        // read. The placeholder only completes a line that such a row expects not to find.
        const std::string line =
            fmt::format("Received {} from HSM during mTLS logout. Ignoring",
                        c.error.firmware_error() != nullptr ? c.error.firmware_error()->debug() : std::string("?"));
        if (c.session_end) {
            ASSERT_TRUE(settled);
            // The failure turns into a success with its own outcome, distinct from LoggedOut, so a
            // caller can still tell that the HSM had ended the session before.
            EXPECT_EQ(*settled, LogoutOutcome::SessionAlreadyEnded);
            const auto records = logs.records();
            ASSERT_EQ(records.size(), 1U);
            EXPECT_EQ(records[0].level, spdlog::level::debug);
            EXPECT_EQ(records[0].target, kAuthenticationLogTarget);
            EXPECT_EQ(records[0].message, line);
        } else {
            ASSERT_FALSE(settled);
            EXPECT_FALSE(logs.contains(line));
        }
    }
}

// The map sees the firmware error alone and knows nothing of mTLS. Invalid session 9 therefore
// becomes InternalError here, although settle_logout_send_failure may accept the same answer as
// the end of the session. Throttling comes out as a Device error, and the remaining kinds in the
// table fall to InternalError.
TEST(LogoutVerdictTest, TheFirmwareMapKeepsOnlyUserNotLoggedInAndThrottling) {
    struct Case {
        FirmwareError fw;
        LogoutErrorKind kind;
    };
    const Case cases[] = {
        {FirmwareError(FirmwareErrorKind::UserNotLoggedIn), LogoutErrorKind::UserNotLoggedIn},
        {FirmwareError::with_code(FirmwareErrorKind::InvalidSession, 9), LogoutErrorKind::InternalError},
        {FirmwareError(FirmwareErrorKind::OfficerNotLoggedIn), LogoutErrorKind::InternalError},
        {FirmwareError::with_code(FirmwareErrorKind::DeviceFailure, 152), LogoutErrorKind::InternalError},
        {FirmwareError(FirmwareErrorKind::Throttled), LogoutErrorKind::Device},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fw.debug());
        EXPECT_THAT(logout_error_from_firmware_error(c.fw), IsError(c.kind));
    }
}

// The login and logout come first so that the login counter stands at 1; if the reconnect logged
// the user in again, it would read 2.
TEST_F(LogoutLoopbackTest, AReconnectLeavesTheConnectionReadyWithNobodyLoggedIn) {
    auto connection = connected();
    log_in(connection);
    ASSERT_TRUE(rt_.run(logout_on_connection(connection)));
    // Taken after the first connect, so that only connections opened by the reconnect can raise
    // the count.
    const std::size_t accepted = sim_->connections_accepted();
    logs_.clear();
    rt_.run(reconnect_for_logout(connection));
    EXPECT_EQ(logs_.count(debug, fmt::format("Reconnecting for {} during logout", connection->hsm_info().debug())), 1U);
    EXPECT_EQ(connection->state().kind(), StateKind::Ready);
    EXPECT_GT(sim_->connections_accepted(), accepted) << "fresh sessions on new connections";
    EXPECT_EQ(mgmt_->logged_in_sessions(), 0U);
    EXPECT_EQ(mgmt_->login_requests(), 1U) << "nobody is logged in again";

    // A node that went down: the reconnect completes and leaves it Disconnected.
    sim_->stop();
    // The reconnect's own result is not looked at: with the simulator stopped, the failure shows
    // in the connection's state.
    rt_.run(reconnect_for_logout(connection));
    EXPECT_EQ(connection->state().kind(), StateKind::Disconnected);
}

}  // namespace connection_logout_test
}  // namespace velmora::session
