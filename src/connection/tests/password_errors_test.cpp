/*
 * Checks how errors from password encryption and login pass on what they wrap. Encryption errors,
 * one made directly and one converted from a device error, go through the shared expect_answers
 * table. A login error built around an I/O error must expose it as its source and include its text
 * in its own.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <system_error>

#include "connection/connection_errors.hpp"
#include "core/device_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/io_error.hpp"
#include "core/login_user_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "core/tests/answer_cases.hpp"

namespace velmora::connection {
namespace password_errors_test {

using namespace velmora::core;

DeviceError device_error(DeviceErrorKind kind) { return DeviceError(kind); }

using core::testing::AnswerCase;

using core::testing::expect_answers;

TEST(UserErrors, LoginAndLogoutHandTheQuestionsToWhatTheyBox) {
    const AnswerCase cases[] = {
        {"password key rejected", EncryptPasswordError(EncryptPasswordErrorKind::InvalidKeyIv), true, false},
        {"password encryption throttled", to_operation_error<EncryptPasswordError>(device_error(DeviceErrorKind::Throttled)),
         true, true},
    };
    expect_answers(cases);

    // The lookup's failure is the login failure's source.
    const IoError lookup(std::make_error_code(std::errc::no_such_file_or_directory));
    // The I/O error is boxed as the cause, so the login error carries it along and can hand it
    // back through source().
    const LoginError login(LoginErrorKind::AuthenticationCredentialRetrievalFailure, payload(cause(lookup)));
    ASSERT_NE(login.source(), nullptr);
    EXPECT_EQ(login.source()->display(), lookup.display());
    // The display text is the login error's own sentence, a space, and then the source's text, so
    // the message alone already names the underlying failure.
    EXPECT_EQ(login.display(), "Failed to retrieve authentication credentials. " + lookup.display());
}

}  // namespace password_errors_test
}  // namespace velmora::connection
