// The parts of the cluster login and logout that need no HSM: how the simple login forms
// read the detailed result, the getters' reading of the stored user type, and what the
// operations answer once the provider is gone.

#include "session/lifecycle/authentication.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <type_traits>

#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace authentication_test {

using test_support::IsError;

using core::LoginError;
using core::LoginErrorKind;
using fixtures::SessionFixture;
using session::ClusterLoginError;
using session::ClusterLoginErrorKind;

// A login record can only be moved or referenced; making it copyable again breaks the build here,
// before a test runs.
static_assert(!std::is_copy_constructible_v<cluster::LoginRecord>);
static_assert(!std::is_copy_assignable_v<cluster::LoginRecord>);

// simple_login_result folds the per-connection detail into one answer: an error stays an error
// only when the login failed as a whole. With the same wrong password, connection_failures(wrong,
// 1, 2) comes out as success, while connection_failures(wrong, 2, 2) comes out as
// IncorrectAuthenticationCredentials, the cause taken from the failures.
TEST(ClusterLogin, TheSimpleFormsCallAPartialLoginASuccess) {
    const LoginError wrong(LoginErrorKind::IncorrectAuthenticationCredentials);
    struct Case {
        const char* name;
        std::expected<void, ClusterLoginError> detailed;
        std::optional<LoginErrorKind> simple;  // none: success
    };
    const Case cases[] = {
        {"success", {}, std::nullopt},
        {"whole login", std::unexpected(ClusterLoginError(ClusterLoginErrorKind::Login, core::payload(wrong))),
         LoginErrorKind::IncorrectAuthenticationCredentials},
        {"partial", std::unexpected(session::connection_failures(wrong, 1, 2)), std::nullopt},
        {"everywhere", std::unexpected(session::connection_failures(wrong, 2, 2)),
         LoginErrorKind::IncorrectAuthenticationCredentials},
        {"not implemented", std::unexpected(ClusterLoginError(ClusterLoginErrorKind::NotImplemented)),
         LoginErrorKind::NotImplemented},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto simple = simple_login_result(c.detailed);
        // The two sides are opposites because the row holds the expected error: a row with a kind
        // needs a result without a value. The assertion stops the test on a mismatch, before the
        // kind is compared.
        ASSERT_EQ(simple.has_value(), !c.simple.has_value());
        if (c.simple) {
            EXPECT_THAT(simple, IsError(*c.simple));
        }
    }
}

TEST(ClusterLogin, TheGettersReadTheStoredUserType) {
    SessionFixture fx;
    auto session = fx.session();
    struct Case {
        std::optional<codec::UserType> stored;
        std::optional<core::UserRole> role;
        std::uint32_t type;
    };
    // The role is coarser than the number: officer and PCO both read as Admin, yet keep the types
    // 2 and 3. User types with no role kind of their own come back as internal roles carrying
    // their name. No stored type gives no role and the number 0.
    const Case cases[] = {
        {codec::UserType::QX_CRYPTO_USER, core::UserRole(core::UserRoleKind::CryptoUser), 1},
        {codec::UserType::QX_CRYPTO_OFFICER, core::UserRole(core::UserRoleKind::Admin), 2},
        {codec::UserType::QX_CRYPTO_PCO, core::UserRole(core::UserRoleKind::Admin), 3},
        {codec::UserType::QX_2FA_CRYPTO_USER, core::UserRole::internal("2FA_CRYPTO_USER"), 4},
        {codec::UserType::QX_APPLIANCE_USER, core::UserRole::internal("APPLIANCE_USER"), 5},
        {codec::UserType::QX_CRYPTO_PRE_OFFICER, core::UserRole(core::UserRoleKind::UnactivatedAdmin), 6},
        {std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The rows share one session, so each login replaces the type the previous row stored. The
        // last row stores none after six real types, which shows that no earlier value lingers.
        fx.log_in(c.stored);
        EXPECT_EQ(fx.run(session->get_logged_in_user_role()), c.role);
        EXPECT_EQ(fx.run(get_logged_in_user_type(session->internal())), c.type);
        EXPECT_EQ(fx.run(session->get_logged_in_username()), std::nullopt) << "the record holds no name";
    }
}

// The user is logged in before the provider goes, so the empty answers below come from the lost
// provider and not from a session nobody used.
TEST(ClusterLogin, WithoutTheProviderNothingIsLoggedInAndNothingCanBe) {
    SessionFixture fx;
    auto session = fx.session();
    fx.log_in(codec::UserType::QX_CRYPTO_USER);
    session->internal().provider_connection.reset();
    // The connection's first keep-alive runs on a task of its own after the connect: its
    // line must not land in the capture below.
    ASSERT_TRUE(fx.fx.logs.wait_for(spdlog::level::trace, "Keep-alive processed for"));
    test_support::LogCapture logs;

    EXPECT_EQ(fx.run(session->get_logged_in_user_role()), std::nullopt);
    EXPECT_EQ(fx.run(get_logged_in_user_type(session->internal())), 0U);
    EXPECT_EQ(fx.run(session->get_logged_in_username()), std::nullopt);

    auto logout = fx.run(session->logout());
    ASSERT_FALSE(logout.has_value());
    EXPECT_EQ(logout.error().debug(), "Device(Disconnected)");
    EXPECT_THAT(logs.lines(), ::testing::IsEmpty()) << "the logout logs nothing then";

    // Empty credentials are enough: the provider is looked for first, so the answer is the
    // disconnect and not a complaint about the credentials. Login wraps the device error in
    // Login(..), where logout above returns it bare.
    auto login = fx.run(session_login(session->internal(), LoginCredentials{}));
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error().debug(), "Login(Device(Disconnected))");
    // The capture still covers the logout, so this exact match also proves that the login's error
    // is the single line of both calls.
    EXPECT_THAT(logs.lines(), ::testing::ElementsAre("error|Failed to login because provider is disconnected."));
}

// The fixture's flag means read-write, the reverse of the getter: session(true) must answer false.
TEST(ClusterLogin, SessionsAnswerWhetherTheyAreReadOnly) {
    SessionFixture fx;
    EXPECT_FALSE(fx.session(true)->is_read_only());
    EXPECT_TRUE(fx.session(false)->is_read_only());
}

}  // namespace authentication_test
}  // namespace velmora::session
