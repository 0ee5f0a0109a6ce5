#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <system_error>

#include "core/policy_type.hpp"
#include "core/device_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/io_error.hpp"
#include "core/login_user_errors.hpp"
#include "core/management_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "core/quorum_approval.hpp"
#include "core/tests/answer_cases.hpp"

namespace velmora::core {
namespace {

DeviceError device_error(DeviceErrorKind kind) { return DeviceError(kind); }

using testing::AnswerCase;

using testing::expect_answers;

TEST(UserErrors, LoginAndLogoutHandTheQuestionsToWhatTheyBox) {
    const AnswerCase cases[] = {
        {"credential lookup reset",
         LoginError(LoginErrorKind::AuthenticationCredentialRetrievalFailure,
                    payload(cause(IoError(std::make_error_code(std::errc::connection_reset))))),
         false, true},
        {"provider boxing throttled",
         to_operation_error<LoginError>(ProviderError::internal(device_error(DeviceErrorKind::Throttled))), true, true},
        {"user locked", LoginError(LoginErrorKind::UserLocked), false, false},
        {"login not implemented", LoginError(LoginErrorKind::NotImplemented), true, false},
    };
    expect_answers(cases);

    // The lookup's failure is the login failure's source.
    const IoError lookup(std::make_error_code(std::errc::no_such_file_or_directory));
    const LoginError login(LoginErrorKind::AuthenticationCredentialRetrievalFailure, payload(cause(lookup)));
    ASSERT_NE(login.source(), nullptr);
    EXPECT_EQ(login.source()->display(), lookup.display());
    EXPECT_EQ(login.display(), "Failed to retrieve authentication credentials. " + lookup.display());
}

TEST(UserErrors, TextsCarryTheirValues) {
    struct Case {
        InnerErrorBox error;
        std::string text;
    };
    const Case cases[] = {
        {UpdateHsmConnectionError(UpdateHsmConnectionErrorKind::Login, payload(LoginError(LoginErrorKind::UserLocked))),
         "Failed to update the HsmConnection. Error: Too many invalid authentication attempts, user locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error->debug());
        EXPECT_EQ(c.error->display(), c.text);
    }
}

TEST(QuorumApprovalRecord, DebugFormNeverShowsTokenOrSignatureBytes) {
    QuorumApproval approval{secret_alloc::SecretVec::copy_of(std::vector<std::uint8_t>(32, 0xAB)), {}};
    approval.signatures.push_back(
        {"alice", UserRoleKind::Admin, secret_alloc::SecretVec::copy_of(std::vector<std::uint8_t>(256, 0xCD))});
    const std::string text = approval.debug();
    EXPECT_NE(text.find("alice"), std::string::npos);
    EXPECT_NE(text.find("<32 bytes>"), std::string::npos);
    EXPECT_NE(text.find("<256 bytes>"), std::string::npos);
    for (const char* leak : {"171", "205", "AB", "CD", "ab", "cd"})
        EXPECT_EQ(text.find(leak), std::string::npos) << leak;
}

TEST(CertificateErrors, PolicyNamesKeepTheSystemsSpelling) {
    EXPECT_EQ(display_of(PolicyType::MgmtLogging), "Mangement Logging");
    EXPECT_EQ(name_of(PolicyType::MgmtLogging), "MgmtLogging");
    EXPECT_EQ(display_of(PolicyType::EnforceMtls), "mTLS Enforce");
}

}  // namespace
}  // namespace velmora::core
