// The login of a user on one connection against the simulated HSM: success, refused
// and incomplete credentials, a lost connection, the HSM's refusals with their error
// metric, a throttled login; the same in two steps (prepare, then login with an optional
// second-factor token) and what a failed login does to its connection; and that the
// simulator only takes passwords encrypted for the session they log in on, so a
// successful login proves the encryption.

#include "connection/connection_login.hpp"

#include <functional>
#include <span>

#include <gtest/gtest.h>

#include "codec/user_commands.hpp"
#include "connection/password_encryption.hpp"
#include "connection/tests/login_loopback_fixture.hpp"
#include "connection/request_loop.hpp"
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
using spdlog::level::warn;
using StateKind = HsmConnectionState::Kind;

// Leaves out whatever part is passed as nullopt, so a case table can describe a login without a
// user name or without a password. A name that new_fixed_username refuses would fail here at
// .value(), before any login is attempted.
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
    // Drops what connecting has logged, because the list compared below must hold the lines of the
    // login and nothing else.
    logs_.clear();
    const auto creds = officer();
    auto result = rt_.run(login_hsm_connection(*connection, creds));
    ASSERT_TRUE(result) << result.error().display();

    // One login, on the management session; the cryptographic session was authorised
    // through it and so acts for the same user.
    EXPECT_EQ(mgmt_->logged_in_sessions(), 1U);
    // The login names only one session, yet the simulator reports the same user for both handles
    // while counting one logged-in session.
    EXPECT_EQ(mgmt_->logged_in_user(kManagementHandle), "admin");
    EXPECT_EQ(mgmt_->logged_in_user(kCryptoHandle), "admin");
    std::vector<std::string> lines;
    for (const auto& r : logs_.records()) {
        // The password check covers records of all targets, while only the two login-related
        // targets are collected for the comparison. Lines from other modules may therefore change
        // without breaking this test.
        EXPECT_EQ(r.message.find(kOfficerPassword), std::string::npos) << "the password is never logged";
        if (r.target == kAuthenticationLogTarget || r.target == kEncryptPasswordLogTarget) lines.push_back(r.message);
    }
    // Comparing whole vectors pins the order as well as the text: the password is encrypted before
    // the user type is logged and the request is built, and an additional line under either target
    // fails the test.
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
    // The columns tell how far a login got before it was refused. A missing password stops it
    // before encryption, a missing user name after encryption but before sending, and a wrong
    // value only at the HSM.
    struct Case {
        const char* name;
        std::optional<std::string_view> user;
        std::optional<std::string_view> password;
        // Counts the requests of this row alone, not the simulator's running total.
        std::size_t logins_sent;
        bool encrypted;  // the password was encrypted (and the user type logged)
        // Null where the refusal comes from the HSM; the line is then not checked.
        const char* error_line;
    };
    // For the row without a user name, 0 logins go out although the encryption lines are present:
    // the name is looked at only after the password block has been made. The row without a
    // password has neither.
    const Case cases[] = {
        {"wrong password", "admin", "officer-pw2", 1, true, nullptr},
        {"unknown user", "nobody", kOfficerPassword, 1, true, nullptr},
        {"no password", "admin", std::nullopt, 0, false, "password missing from UserCredentials."},
        {"no user name", std::nullopt, kOfficerPassword, 0, true, "username missing from UserCredentials."},
    };
    // One connection can serve all rows because none of them logs in; the check for nullopt below
    // confirms that after each row.
    auto connection = connected();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        // The simulator's counter runs on from row to row. After the first row it stands one
        // higher, so the second row compares a difference of 1 rather than a total of 2.
        const std::size_t before = mgmt_->login_requests();
        const auto creds = credentials(UserType::QX_CRYPTO_OFFICER, c.user, c.password);
        auto result = rt_.run(login_hsm_connection(*connection, creds));

        // The kind and the text are the same in all four rows, so a caller cannot tell from the
        // error which part was wrong. Only the log separates a missing part from a refused one.
        ASSERT_THAT(result, IsError(LoginErrorKind::IncorrectAuthenticationCredentials,
                                    "Incorrect authentication credentials"));
        EXPECT_EQ(mgmt_->login_requests() - before, c.logins_sent);
        EXPECT_EQ(mgmt_->logged_in_user(kManagementHandle), std::nullopt);
        EXPECT_TRUE(logs_.contains(debug, "Logging into"));
        // Both encryption lines must be absent when the password is missing, which shows that the
        // login gave up before touching the key.
        EXPECT_EQ(logs_.contains(trace, "length of PEK: 32"), c.encrypted);
        EXPECT_EQ(logs_.contains(debug, "Using the user_type QX_CRYPTO_OFFICER"), c.encrypted);
        if (c.error_line != nullptr) {
            EXPECT_EQ(logs_.count(err, fmt::format("Failed to login to {} for session 42, {}",
                                                   connection->hsm_info().debug(), c.error_line)),
                      1U);
        }
    }
}

// Exactly one record is expected, so the connection's state is examined before the "Logging into"
// line is written and before the password is encrypted.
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
    // The simulator has seen no login, so the error arises on the client side and is not an answer
    // from the HSM.
    EXPECT_EQ(mgmt_->login_requests(), 0U);
}

// The status is scripted, and the password sent is the right one in every row, so the error
// depends only on the status and on the requested user type.
TEST_F(LoginLoopbackTest, MapsTheHsmsRefusalAndCountsOnlyFaultsOfTheConnection) {
    struct Case {
        const char* name;
        std::uint32_t status;
        UserType user_type;
        LoginErrorKind kind;
        std::string display;
        // Whether the error counts against the connection: should_track_error_metric must say so,
        // and one more entry must be recorded.
        bool counted;
    };
    // Status 146 appears with three user types and gives three different roles, so the role in the
    // message is derived from the type the caller asked for, not from the answer. Status 152 has
    // no meaning for a login and is shown in hexadecimal: 152 = 9 * 16 + 8, hence 0x00000098.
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
        // Scripts one answer for the one login of this row. A refusal that led to a second attempt
        // would find the script used up.
        mgmt_->answer_next_logins({c.status});
        // Taken after connecting and after the earlier rows, so that only the entries of this
        // login are in the difference.
        const std::size_t before = errors_recorded(connection);
        const auto creds = credentials(c.user_type, "admin", kOfficerPassword);
        auto result = rt_.run(login_hsm_connection(*connection, creds));

        ASSERT_THAT(result, IsError(c.kind, c.display));
        EXPECT_EQ(result.error().should_track_error_metric(), c.counted);
        const std::size_t added = errors_recorded(connection) - before;
        // If the send files n entries, an uncounted row adds n and a counted one n + 1. The first
        // row must stay an uncounted one: a counted row in its place would set the baseline to n +
        // 1 and then be compared with n + 2.
        if (!send_entries) send_entries = added;
        EXPECT_EQ(added, *send_entries + (c.counted ? 1 : 0));
        // Held in one local so that begin() and end() below belong to the same container.
        const auto records = logs_.records();
        // The trace line is written for uncounted errors too, so its presence does not show that
        // the metric went up; the difference above does. The search is done by hand because the
        // log target has to match as well as the text.
        EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                [&](const test_support::LogRecord& r) {
                                    return r.level == trace && r.target == kSessionUtilsLogTarget &&
                                           r.message == "update metrics error: " + result.error().debug();
                                }),
                  1);
    }
}

// Throttling is handled below the login: the caller sees one successful call, and the line for the
// received response appears once although three requests were sent.
TEST_F(LoginLoopbackTest, AThrottledLoginIsSentAgain) {
    auto connection = connected();
    logs_.clear();
    // Two scripted refusals, after which the simulator judges the third request itself: 2
    // throttled + 1 accepted = 3 requests, with one warning for each throttled one.
    mgmt_->answer_next_logins({187, 187});
    const auto creds = officer();
    auto result = rt_.run(login_hsm_connection(*connection, creds));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(mgmt_->login_requests(), 3U);
    EXPECT_EQ(logs_.count(spdlog::level::warn, "HL001: Throttling request"), 2U);
    EXPECT_EQ(logs_.count(trace, "Received login response from the HSM."), 1U);
    EXPECT_EQ(mgmt_->logged_in_user(kManagementHandle), "admin");
}

// Still throttled once the retries are spent: the device's throttling, not an internal error.
TEST_F(LoginLoopbackTest, ALoginThrottledPastItsRetriesIsTheDevicesThrottling) {
    auto connection = connected();
    logs_.clear();
    // Four answers cover the first attempt and its three retries. The fourth 187 is handed to the
    // caller instead of being retried, which is why 4 requests go with only 3 warnings.
    mgmt_->answer_next_logins({187, 187, 187, 187});
    const auto creds = officer();
    auto result = rt_.run(login_hsm_connection(*connection, creds));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().debug(), "Device(Throttled)");
    // The error stays retryable, so a caller can still decide to try the login again later.
    EXPECT_TRUE(result.error().is_retryable());
    EXPECT_EQ(mgmt_->login_requests(), 4U);
    EXPECT_EQ(logs_.count(spdlog::level::warn, "HL001: Throttling request"), 3U);
}

// Goes around login_hsm_connection and builds the request by hand, since the login itself would
// not produce a block with a wrong binding. Each refused row differs from the accepted one in a
// single respect.
TEST_F(LoginLoopbackTest, SimulatedHsmTakesOnlyPasswordsEncryptedForItsSession) {
    auto connection = connected();
    // One flipped bit keeps the length at 32 bytes, so the refusal can only come from the value of
    // the key.
    auto other_key = pek();
    other_key[0] ^= 0x01;
    struct Case {
        const char* name;
        std::array<std::uint8_t, 32> key;
        std::uint32_t session;
        std::uint32_t init_value;
        // When set, the plain password takes the place of the encrypted block, and the key,
        // session and initialisation value of the row go unused.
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
    // The same IV serves all rows, so it cannot be what separates the accepted block from the
    // refused ones.
    const PasswordIv iv{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The block is moved into the request below, so the clear row works on a clone and leaves
        // the password usable for the next row.
        SecretVec block = c.clear ? password.clone()
                                  : std::move(encrypt_password(password, c.session, c.init_value, iv, c.key).value());
        // The request names the management session in all rows. c.session only goes into the
        // encryption, so the first row logs in on one session with a block bound to another.
        auto request = codec::create_login_request(kManagementHandle, UserType::QX_CRYPTO_OFFICER,
                                                   marshaling::new_fixed_username("admin").value(), std::move(block))
                           .value();
        // The payload is copied into a buffer of its own, which the new request then owns
        // independently of the codec's request object.
        const auto payload = request.payload();
        auto response = rt_.run(send_with_throttling_retry(
            *connection, marshaling::HsmRequest(request.header(), {}, Bytes(payload.begin(), payload.end()))));
        // A refused login still arrives as a proper response, so sending must succeed in all rows.
        // The refusal shows only once process_login_response reads the answer.
        ASSERT_TRUE(response) << response.error().display();
        auto accepted = codec::process_login_response(std::move(*response));
        EXPECT_EQ(accepted.has_value(), c.accepted);
        if (!accepted) {
            EXPECT_THAT(accepted.error(), IsError(core::FirmwareErrorKind::InvalidInputData));
        }
    }
}

// The two steps of a cluster login on one connection; `token_for` makes the token from
// the prepared password block (empty function: no token).
using TokenFor = std::function<std::optional<LoginToken>(std::span<const std::uint8_t>)>;
// Runs both steps in a row and returns the same result type as the one-step login, so tests can
// match either with IsError. The error of the first step also carries the connection; that is
// checked here and then stripped.
std::expected<void, core::LoginError> login_in_two_steps(sim::ClientRuntime& rt,
                                                         const std::shared_ptr<HsmConnection>& connection,
                                                         const UserCredentials& creds, const TokenFor& token_for = {}) {
    auto prepared = rt.run(prepare_login_on_connection(connection, creds));
    if (!prepared) {
        // The connection comes back on failure as well as on success, so a caller working with
        // several can tell which one an outcome belongs to.
        EXPECT_EQ(prepared.error().connection, connection);
        return std::unexpected(std::move(prepared.error().error));
    }
    EXPECT_EQ(prepared->connection, connection);
    // The second step logs in on the session handle found by the first, which must be the
    // management session.
    EXPECT_EQ(prepared->session_handle, kManagementHandle);
    std::optional<LoginToken> token;
    // The token has to be made before the next statement, which moves the block away. The span
    // only views the block, so a token function must not keep it.
    if (token_for) token = token_for(std::span(prepared->encrypted_password.data(), prepared->encrypted_password.size()));
    return rt.run(login_on_connection(*connection, std::move(prepared->encrypted_password), prepared->session_handle,
                                      token, creds));
}

constexpr std::string_view kBobPassword = "bob-pw";

TEST_F(LoginLoopbackTest, PreparesThenLogsIn) {
    // The last field is empty for bob, so his logins need no token; carol's entry further down
    // carries a public key there.
    mgmt_->add_user({"bob", 1, Bytes(kBobPassword.begin(), kBobPassword.end()), std::nullopt, {}});
    struct Case {
        const char* name;
        UserType type;
        std::optional<std::string_view> user;
        std::optional<std::string_view> password;
        // Without a value the simulator judges the credentials itself.
        std::optional<std::uint32_t> answer;  // the HSM's refusal, forced
        std::optional<LoginErrorKind> kind;   // nullopt: logged in
        std::string display;
        std::size_t logins_sent;
        bool counted;
        std::string line;  // written once, at `level`
        spdlog::level::level_enum level;
    };
    // The first two rows end in different steps with the same error: without a password nothing is
    // encrypted, without a name the block exists but is not sent. The last row succeeds with the
    // two-factor type although bob has no second factor, and the log still shows the type as it
    // was requested.
    const Case cases[] = {
        {"no password: nothing is encrypted or sent", UserType::QX_CRYPTO_USER, "bob", std::nullopt, std::nullopt,
         LoginErrorKind::IncorrectAuthenticationCredentials, "Incorrect authentication credentials", 0, false,
         "for session 42, password missing from UserCredentials.", err},
        {"no user name: encrypted, then refused unsent", UserType::QX_CRYPTO_USER, std::nullopt, kBobPassword,
         std::nullopt, LoginErrorKind::IncorrectAuthenticationCredentials, "Incorrect authentication credentials", 0,
         false, "for session 42, username missing from UserCredentials.", err},
        {"wrong password: the HSM's login failure", UserType::QX_CRYPTO_USER, "bob", "bob-pw2", std::nullopt,
         LoginErrorKind::IncorrectAuthenticationCredentials, "Incorrect authentication credentials", 1, false,
         "Received login response from the HSM.", trace},
        {"invalid user type of an appliance user", UserType::QX_APPLIANCE_USER, "bob", kBobPassword, 146,
         LoginErrorKind::InvalidRole, "Invalid Role Internal(\"APPLIANCE_USER\")", 1, false,
         "Using the user_type QX_APPLIANCE_USER", debug},
        {"device failure counts against the connection", UserType::QX_CRYPTO_USER, "bob", kBobPassword, 152,
         LoginErrorKind::InternalError, "The device failed to handle the request. Internal error code: 0x00000098",
         1, true, "Received login response from the HSM.", trace},
        // Last: the session stays logged in.
        {"two-factor user type, sent as a crypto user", UserType::QX_2FA_CRYPTO_USER, "bob", kBobPassword,
         std::nullopt, std::nullopt, "", 1, false, "Using the user_type QX_2FA_CRYPTO_USER", debug},
    };
    auto connection = connected();
    // The end-to-end send files an entry of its own for every answer; the first sent row,
    // which the login never counts, measures it.
    std::optional<std::size_t> send_entries;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        // Only rows with a forced answer script the simulator. The rows that send nothing have
        // none, so no answer is left over for a later row.
        if (c.answer) mgmt_->answer_next_logins({*c.answer});
        const std::size_t logins = mgmt_->login_requests();
        const std::size_t errors = errors_recorded(connection);
        auto result = login_in_two_steps(rt_, connection, credentials(c.type, c.user, c.password));

        if (c.kind) {
            ASSERT_THAT(result, IsError(*c.kind, c.display));
        } else {
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(mgmt_->logged_in_user(kManagementHandle), "bob");
        }
        EXPECT_EQ(mgmt_->login_requests() - logins, c.logins_sent);
        const std::size_t added = errors_recorded(connection) - errors;
        // With no request there is no answer to file an entry for, so a login that stops on the
        // client must leave the connection's error count untouched.
        if (c.logins_sent == 0) {
            EXPECT_EQ(added, 0U);
        } else {
            // The baseline comes from the wrong-password row, the first that reaches the HSM. The
            // device failure must then add exactly one entry more than that.
            if (!send_entries) send_entries = added;
            EXPECT_EQ(added, *send_entries + (c.counted ? 1 : 0));
        }
        EXPECT_EQ(logs_.count(c.level, c.line), 1U);
        // This also catches the wrong password, because "bob-pw" is the beginning of "bob-pw2".
        for (const auto& r : logs_.records()) {
            EXPECT_EQ(r.message.find(kBobPassword), std::string::npos) << "the password is never logged";
        }
    }
}

// The password is right in all four rows, so the token alone decides between refusal and login.
TEST_F(LoginLoopbackTest, AnMfaUserLogsInOnlyWithTheSignedTokenOfItsPasswordBlock) {
    // Only the public half of the first key is registered with the simulator. The second key makes
    // signatures that are well formed but belong to no user.
    const sim::MfaTestKey key;
    const sim::MfaTestKey other_key;
    mgmt_->add_user({"carol", 1, Bytes(kBobPassword.begin(), kBobPassword.end()), std::nullopt, key.public_key_der()});
    // The returned function refers to the key instead of copying it, so both keys must outlive the
    // case table; they are declared ahead of it in the same scope.
    const auto signed_by = [](const sim::MfaTestKey& k) -> TokenFor {
        return [&k](std::span<const std::uint8_t> block) -> std::optional<LoginToken> {
            return k.sign(sim::MfaTestKey::token_of(block));
        };
    };
    // Signs with the right key, but over a copy of the block with one bit changed. A refusal here
    // shows that the token is tied to the block and not merely to the key.
    const TokenFor another_block = [&key](std::span<const std::uint8_t> block) -> std::optional<LoginToken> {
        Bytes changed(block.begin(), block.end());
        changed[0] ^= 0x01;
        return key.sign(sim::MfaTestKey::token_of(changed));
    };
    struct Case {
        const char* name;
        TokenFor token_for;
        bool accepted;
    };
    // The accepted row comes last: once logged in, the session stays so.
    const Case cases[] = {
        {"no token", {}, false},
        {"signed by another key", signed_by(other_key), false},
        {"the token of another password block", another_block, false},
        {"the token of this password block", signed_by(key), true},
    };
    auto connection = connected();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t logins = mgmt_->login_requests();
        // Each row prepares a block of its own, and the token is computed from that block, not
        // from one of an earlier row.
        auto result = login_in_two_steps(rt_, connection, credentials(UserType::QX_CRYPTO_USER, "carol", kBobPassword),
                                         c.token_for);
        // Even the row without a token sends its request: the client does not know that carol
        // needs one, and the refusal is the HSM's.
        EXPECT_EQ(mgmt_->login_requests() - logins, 1U);
        if (c.accepted) {
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(mgmt_->logged_in_user(kManagementHandle), "carol");
        } else {
            EXPECT_THAT(result, IsError(LoginErrorKind::IncorrectAuthenticationCredentials));
            EXPECT_EQ(mgmt_->logged_in_user(kManagementHandle), std::nullopt);
        }
    }
}

// Runs the failure handling while the connection is Connected (inside the connect's
// state update) and reads the state it leaves.
class HandlingUpdater final : public StateUpdater {
public:
    // Needs target and error to be set before the connect starts, as error is dereferenced
    // unchecked. The state is read right after the handling, while the connect is still waiting
    // for this update; what the connect does afterwards could change it. Returning success keeps
    // the updater from adding a failure of its own.
    boost::asio::awaitable<std::expected<void, StateUpdateError>> update_hsm_connection(HsmConnection& c) override {
        co_await handle_login_failure_on_connection(target, *error);
        after = c.state().kind();
        cleanups_after = cleanups;
        // Gives up the shared ownership, so the updater does not keep the connection alive after
        // the update.
        target.reset();
        co_return std::expected<void, StateUpdateError>{};
    }
    boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> cleanup_hsm_connection(HsmConnection&) override {
        ++cleanups;
        co_return std::expected<void, core::InnerErrorBox>{};
    }
    std::shared_ptr<HsmConnection> target;
    std::optional<core::LoginError> error;
    // Stays empty if the update was never called, which the test checks before reading it.
    std::optional<StateKind> after;
    std::size_t cleanups = 0;
    // A copy of the counter taken right after the handling, so a clean-up that the connect itself
    // asks for later is not mistaken for one started by the failure handling.
    std::size_t cleanups_after = 0;
};

// Runs the same handler at two moments: in the middle of a connect, through HandlingUpdater, and
// on a connection that has already become Ready.
TEST_F(LoginLoopbackTest, AFailedLoginMarksOrCleansUpItsConnection) {
    // Builds the error through the conversion used for operations, so it is a login error that
    // wraps a device error rather than one of the plain login kinds.
    const auto lost = [] { return core::to_operation_error<core::LoginError>(core::DeviceError(core::DeviceErrorKind::Disconnected)); };
    struct Case {
        const char* name;
        core::LoginError error;
        bool while_connected;  // else Ready
        StateKind after;
        bool refused_marking;
    };
    // Credential errors and a locked user leave the connection in FailedAuthentication, whether it
    // was still connecting or already Ready. A lost device, or another user on the session, leaves
    // it Disconnected.
    const Case cases[] = {
        {"wrong credentials while connected", core::LoginError(LoginErrorKind::IncorrectAuthenticationCredentials),
         true, StateKind::FailedAuthentication, false},
        {"wrong credentials on a Ready connection", core::LoginError(LoginErrorKind::IncorrectAuthenticationCredentials),
         false, StateKind::FailedAuthentication, false},
        {"user locked on a Ready connection", core::LoginError(LoginErrorKind::UserLocked), false,
         StateKind::FailedAuthentication, false},
        {"a lost device while connected", lost(), true, StateKind::Disconnected, false},
        {"a lost device on a Ready connection", lost(), false, StateKind::Disconnected, false},
        {"another user logged in on a Ready connection", core::LoginError(LoginErrorKind::AnotherUserAlreadyLoggedIn),
         false, StateKind::Disconnected, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handling changes the state of the connection for good as far as a row is concerned,
        // so each row starts from a new one.
        auto connection = unconnected();
        auto updater = std::make_shared<HandlingUpdater>();
        logs_.clear();
        if (c.while_connected) {
            // Both fields must be filled before the connect below, because the handling runs
            // inside it.
            updater->target = connection;
            updater->error = c.error;
            (void)rt_.run(connect_hsm_connection(connection, updater));
            // Stops the row if the connect failed before it reached the updater; there would be no
            // state to compare.
            ASSERT_TRUE(updater->after.has_value());
            EXPECT_EQ(*updater->after, c.after);
            EXPECT_EQ(updater->cleanups_after, 0U) << "the cluster's clean-up is not run";
        } else {
            // Connecting without an updater must succeed first, so that the handler meets a
            // connection that is past its state update.
            ASSERT_TRUE(rt_.run(connect_hsm_connection(connection)));
            rt_.run(handle_login_failure_on_connection(connection, c.error));
            EXPECT_EQ(connection->state().kind(), c.after);
        }
        // One warning per failure, naming the connection and the displayed error, whichever state
        // the connection ends in.
        EXPECT_EQ(logs_.count(warn, fmt::format("CC001: Login unsuccessful on connection: {} due to: {}",
                                                connection->hsm_info().debug(), c.error.display())),
                  1U);
        EXPECT_EQ(logs_.count(err, "Failed to mark connection as failed authentication Can not transition from Ready "
                                   "to FailedAuthentication."),
                  c.refused_marking ? 1U : 0U);
    }
}

}  // namespace connection_login_test
}  // namespace velmora::connection
