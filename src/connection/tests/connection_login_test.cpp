// The login of a user on one connection against the simulated HSM: success, refused
// and incomplete credentials, a lost connection, the HSM's refusals with their error
// metric, a throttled login; and that the simulator only takes passwords encrypted
// for the session they log in on, so a successful login proves the encryption.

#include "connection/connection_login.hpp"

#include <gtest/gtest.h>

#include "codec/user_commands.hpp"
#include "connection/password_encryption.hpp"
#include "connection/tests/login_loopback_fixture.hpp"
#include "connection/throttled_send.hpp"
#include "support/error_matchers.hpp"

namespace velmora::connection {
namespace connection_login_test {

using test_support::IsError;

using codec::UserType;
using core::LoginErrorKind;
using login_testing::kAppFlags;
using login_testing::kCryptoHandle;
using login_testing::kManagementHandle;
using login_testing::kOfficerPassword;
using login_testing::LoginLoopbackTest;
using marshaling::Bytes;
using secret_alloc::SecretVec;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::trace;

UserCredentials credentials(UserType type, std::optional<std::string_view> name,
                            std::optional<std::string_view> password) {
    UserCredentials c;
    c.user_type = type;
    if (name) c.username = marshaling::new_fixed_username(*name).value();
    if (password) c.password = SecretVec::from_string(std::string(*password));
    return c;
}
UserCredentials officer() { return credentials(UserType::QX_CRYPTO_OFFICER, "admin", kOfficerPassword); }

TEST_F(LoginLoopbackTest, LogsTheUserInOnTheManagementSession) {
    auto connection = connected();
    logs_.clear();
    const auto creds = officer();
    auto result = rt_.run(login_hsm_connection(*connection, creds));
    ASSERT_TRUE(result) << result.error().display();

    EXPECT_EQ(mgmt_->logged_in_user(kManagementHandle), "admin");
    EXPECT_EQ(mgmt_->logged_in_user(kCryptoHandle), std::nullopt);
    std::vector<std::string> lines;
    for (const auto& r : logs_.records()) {
        EXPECT_EQ(r.message.find(kOfficerPassword), std::string::npos) << "the password is never logged";
        if (r.target == kAuthenticationLogTarget || r.target == kEncryptPasswordLogTarget) lines.push_back(r.message);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         fmt::format("Logging into {} and session 42", connection->hsm_info().debug()),
                         "length of PEK: 32",
                         "Using the user_type QX_CRYPTO_OFFICER",
                         "Created login request for the HSM.",
                         "Received login response from the HSM.",
                         "Successfully logged in on the HSM.",
                     }));
}

TEST_F(LoginLoopbackTest, WrongOrIncompleteCredentialsAreIncorrect) {
    struct Case {
        const char* name;
        std::optional<std::string_view> user;
        std::optional<std::string_view> password;
        std::size_t logins_sent;
        bool encrypted;  // the password was encrypted (and the user type logged)
        const char* error_line;
    };
    const Case cases[] = {
        {"wrong password", "admin", "officer-pw2", 1, true, nullptr},
        {"unknown user", "nobody", kOfficerPassword, 1, true, nullptr},
        {"no password", "admin", std::nullopt, 0, false, "password missing from UserCredentials."},
        {"no user name", std::nullopt, kOfficerPassword, 0, true, "username missing from UserCredentials."},
    };
    auto connection = connected();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        const std::size_t before = mgmt_->login_requests();
        const auto creds = credentials(UserType::QX_CRYPTO_OFFICER, c.user, c.password);
        auto result = rt_.run(login_hsm_connection(*connection, creds));

        ASSERT_THAT(result, IsError(LoginErrorKind::IncorrectAuthenticationCredentials,
                                    "Incorrect authentication credentials"));
        EXPECT_EQ(mgmt_->login_requests() - before, c.logins_sent);
        EXPECT_EQ(mgmt_->logged_in_user(kManagementHandle), std::nullopt);
        EXPECT_TRUE(logs_.contains(debug, "Logging into"));
        EXPECT_EQ(logs_.contains(trace, "length of PEK: 32"), c.encrypted);
        EXPECT_EQ(logs_.contains(debug, "Using the user_type QX_CRYPTO_OFFICER"), c.encrypted);
        if (c.error_line != nullptr) {
            EXPECT_EQ(logs_.count(err, fmt::format("Failed to login to {} for session 42, {}",
                                                   connection->hsm_info().debug(), c.error_line)),
                      1U);
        }
    }
}

TEST_F(LoginLoopbackTest, ADisconnectedConnectionIsALostDevice) {
    auto connection = unconnected();
    const auto creds = officer();
    auto result = rt_.run(login_hsm_connection(*connection, creds));
    ASSERT_THAT(result, IsError(LoginErrorKind::Device,
                                "Communication with the device was lost during the execution of the function."));
    const auto records = logs_.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, err);
    EXPECT_EQ(records[0].message, "HSM is disconnected");
    EXPECT_EQ(mgmt_->login_requests(), 0U);
}

TEST_F(LoginLoopbackTest, MapsTheHsmsRefusalAndCountsOnlyFaultsOfTheConnection) {
    struct Case {
        const char* name;
        std::uint32_t status;
        UserType user_type;
        LoginErrorKind kind;
        std::string display;
        bool counted;
    };
    const Case cases[] = {
        {"already logged in", 159, UserType::QX_CRYPTO_OFFICER, LoginErrorKind::AlreadyLoggedIn,
         "User is already logged in", false},
        {"another user logged in", 158, UserType::QX_CRYPTO_USER, LoginErrorKind::AnotherUserAlreadyLoggedIn,
         "Another user is already logged in", false},
        {"invalid input", 129, UserType::QX_CRYPTO_OFFICER, LoginErrorKind::IncorrectAuthenticationCredentials,
         "Incorrect authentication credentials", false},
        {"user locked", 164, UserType::QX_CRYPTO_USER, LoginErrorKind::UserLocked,
         "Too many invalid authentication attempts, user locked", false},
        {"invalid user type of a two-factor user", 146, UserType::QX_2FA_CRYPTO_USER, LoginErrorKind::InvalidRole,
         "Invalid Role Internal(\"2FA_CRYPTO_USER\")", false},
        {"invalid user type of a PCO", 146, UserType::QX_CRYPTO_PCO, LoginErrorKind::InvalidRole,
         "Invalid Role Admin", false},
        {"invalid user type of a pre-officer", 146, UserType::QX_CRYPTO_PRE_OFFICER, LoginErrorKind::InvalidRole,
         "Invalid Role UnactivatedAdmin", false},
        {"device failure: no login meaning, a fault of the connection", 152, UserType::QX_CRYPTO_OFFICER,
         LoginErrorKind::InternalError, "The device failed to handle the request. Internal error code: 0x00000098",
         true},
        {"login pending: no login meaning, not the connection's fault", 205, UserType::QX_CRYPTO_OFFICER,
         LoginErrorKind::InternalError, "Multi-factor authentication in progress. Login Authentication is still pending.",
         false},
    };
    auto connection = connected();
    // The end-to-end send files its own entry for every answer, the same for each of
    // these known statuses; the first row, which the login never counts, measures it.
    std::optional<std::size_t> send_entries;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        mgmt_->answer_next_logins({c.status});
        const std::size_t before = errors_recorded(connection);
        const auto creds = credentials(c.user_type, "admin", kOfficerPassword);
        auto result = rt_.run(login_hsm_connection(*connection, creds));

        ASSERT_THAT(result, IsError(c.kind, c.display));
        EXPECT_EQ(result.error().should_track_error_metric(), c.counted);
        const std::size_t added = errors_recorded(connection) - before;
        if (!send_entries) send_entries = added;
        EXPECT_EQ(added, *send_entries + (c.counted ? 1 : 0));
        const auto records = logs_.records();
        EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                [&](const test_support::LogRecord& r) {
                                    return r.level == trace && r.target == kSessionUtilsLogTarget &&
                                           r.message == "update metrics error: " + result.error().debug();
                                }),
                  1);
    }
}

TEST_F(LoginLoopbackTest, AThrottledLoginIsSentAgain) {
    auto connection = connected();
    logs_.clear();
    mgmt_->answer_next_logins({187, 187});
    const auto creds = officer();
    auto result = rt_.run(login_hsm_connection(*connection, creds));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(mgmt_->login_requests(), 3U);
    EXPECT_EQ(logs_.count(spdlog::level::warn, "HL001: Throttling request"), 2U);
    EXPECT_EQ(logs_.count(trace, "Received login response from the HSM."), 1U);
    EXPECT_EQ(mgmt_->logged_in_user(kManagementHandle), "admin");
}

TEST_F(LoginLoopbackTest, SimulatedHsmTakesOnlyPasswordsEncryptedForItsSession) {
    auto connection = connected();
    auto other_key = pek();
    other_key[0] ^= 0x01;
    struct Case {
        const char* name;
        std::array<std::uint8_t, 32> key;
        std::uint32_t session;
        std::uint32_t init_value;
        bool clear;
        bool accepted;
    };
    // The accepted row comes last: once logged in, the session stays so.
    const Case cases[] = {
        {"bound to the other connection's session", pek(), kCryptoHandle, kAppFlags, false, false},
        {"bound to another initialisation value", pek(), kManagementHandle, kAppFlags + 1, false, false},
        {"under another key", other_key, kManagementHandle, kAppFlags, false, false},
        {"the password in clear", pek(), kManagementHandle, kAppFlags, true, false},
        {"bound to this session and initialisation value", pek(), kManagementHandle, kAppFlags, false, true},
    };
    const SecretVec password = SecretVec::from_string(std::string(kOfficerPassword));
    const PasswordIv iv{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SecretVec block = c.clear ? password.clone()
                                  : SecretVec::from_vec(encrypt_password(password, c.session, c.init_value, iv, c.key).value());
        auto request = codec::create_login_request(kManagementHandle, UserType::QX_CRYPTO_OFFICER,
                                                   marshaling::new_fixed_username("admin").value(), std::move(block))
                           .value();
        const auto payload = request.payload();
        auto response = rt_.run(send_with_throttling_retry(
            *connection, marshaling::HsmRequest(request.header(), {}, Bytes(payload.begin(), payload.end()))));
        ASSERT_TRUE(response) << response.error().display();
        auto accepted = codec::process_login_response(std::move(*response));
        EXPECT_EQ(accepted.has_value(), c.accepted);
        if (!accepted) {
            EXPECT_THAT(accepted.error(), IsError(core::FirmwareErrorKind::InvalidInputData));
        }
    }
}

}  // namespace connection_login_test
}  // namespace velmora::connection
