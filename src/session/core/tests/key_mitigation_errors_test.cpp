/*
 * Checks what callers learn from connection and mitigation errors: whether they count in the error
 * metric, whether a retry makes sense, how they print and which cause they expose. The first test
 * asks through the common base class, as code that holds boxed errors does. The second builds
 * errors with different payloads and compares their text, where the order of the payload parts
 * matters.
 */
#include <gtest/gtest.h>

#include "codec/bring_up_errors.hpp"
#include "core/device_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "core/tests/error_chain_stubs.hpp"
#include "session/core/key_mitigation_errors.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace key_mitigation_errors_test {

using namespace velmora::core;
using namespace velmora::codec;

using C = HsmConnectionErrorKind;

using chain_stubs::StubDispatcherError;

// Wrapped round ObjectNotSynced, the mitigation error answers yes to both questions, so a caller
// can count it and retry it without unwrapping the cause.
TEST(ConnectionErrorAnswers, DelegatedAnswersFollowThePayload) {
    const struct {
        const char* what;
        std::unique_ptr<VelmoraInnerError> error;
        bool counts;
        bool transient;
    } cases[] = {
        {"mitigation boxes its cause",
         std::make_unique<PersistentKeyMitigationError>(PersistentKeyMitigationError::about_key(
             PersistentKeyMitigationErrorKind::ProcessResponse, FirmwareError(FirmwareErrorKind::ObjectNotSynced), 7)),
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error->should_track_error_metric(), c.counts);
        EXPECT_EQ(c.error->is_retryable(), c.transient);
    }
}

TEST(ConnectionErrorText, PayloadOrderAndSources) {
    // The state left comes first and the state wanted second, in the arguments as in the text.
    const auto transition =
        HsmConnectionError::invalid_state_transition(HsmConnectionState::Ready, HsmConnectionState::Connecting);
    EXPECT_EQ(transition.display(), "Can not transition from Ready to Connecting.");
    const auto login = HsmConnectionError::login(InnerErrorBox(FirmwareError(FirmwareErrorKind::UserLocked)), "hsm-1");
    EXPECT_TRUE(login.display().starts_with("The HSM hsm-1 could not be authenticated"));
    EXPECT_EQ(login.source(), nullptr);  // the login error is held by value

    // A boxed cause, unlike the login error above, is reachable through source().
    const auto timeout = HsmConnectionError::boxing(C::Timeout, StubDispatcherError("t", true, false));
    ASSERT_NE(timeout.source(), nullptr);
    EXPECT_EQ(timeout.source()->display(), "t");

    // The text joins the key's handle, in decimal, with the cause's own text after "Reason:".
    const auto mitigation = PersistentKeyMitigationError::about_key(PersistentKeyMitigationErrorKind::RequestCreation,
                                                                    FirmwareError(FirmwareErrorKind::KeySize), 42);
    EXPECT_EQ(mitigation.display(),
              "Failed to create mitigation request for persistent key with handle: 42. Reason: Incorrect key length.");
    EXPECT_EQ(E2eChannelError(E2eChannelErrorKind::TlsRecordLengthIsZero).display(), "TlsRecordLengthIsZero");
    // A text field is printed in quotes with its inner quotes escaped, so bad "hdr" appears with a
    // backslash before each of them.
    EXPECT_EQ(ServerVersionRequestError(ServerVersionRequestErrorKind::UnexpectedHeaderGenerationError,
                                        {Field::text("bad \"hdr\"")})
                  .display(),
              "Unexpected error. Error: \"bad \\\"hdr\\\"\"");
}

}  // namespace key_mitigation_errors_test
}  // namespace velmora::session
