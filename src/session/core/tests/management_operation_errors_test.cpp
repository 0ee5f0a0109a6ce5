/*
 * Pins how errors from quorum token, user and certificate operations answer two questions, whether
 * a failure counts in the error metric and whether it may be retried, and what their display and
 * debug texts say. Tests build a low-level error (device, firmware, file, OpenSSL or user check),
 * pass it through a wrapper or converter into an operation error, and then question the outermost
 * object. Tables of answers go to expect_answers, where the first flag is the metric answer and
 * the second the retry answer. Each test builds its own errors and shares no state with the
 * others, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <system_error>

#include "codec/policy_errors.hpp"
#include "core/device_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/firmware_error.hpp"
#include "core/io_error.hpp"
#include "core/login_user_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "core/tests/answer_cases.hpp"
#include "session/quorum/quorum_token_errors.hpp"
#include "session/records/certificate_policy_errors.hpp"
#include "session/records/login_user_errors.hpp"
#include "session/records/management_errors.hpp"
#include "support/error_matchers.hpp"

namespace velmora::session {
namespace management_operation_errors_test {

using test_support::IsError;

using namespace velmora::core;
using namespace velmora::codec;

DeviceError device_error(DeviceErrorKind kind) { return DeviceError(kind); }

ApproveTokenError approve(ApproveTokenErrorKind kind) { return ApproveTokenError(kind); }

// Wraps an error as the payload of an outer operation error. The inner error arrives by const
// reference and is often a temporary, so it is cloned: the box then owns its own object and stays
// valid after the argument is gone.
template <class Op>
Op nested(typename Op::Kind kind, const VelmoraInnerError& inner) {
    return Op(kind, payload(InnerErrorBox(inner.clone())));
}

// Builds the deepest chain used here: an MfaError holding a TokenSignError that names the failing
// step, which in turn boxes the file error. Only the file error is cloned into a box; the
// TokenSignError is passed as a payload value. Callers usually wrap the result once more with
// nested.
MfaError token_sign(TokenSignErrorKind step, const VelmoraInnerError& file_error) {
    return MfaError(MfaErrorKind::TokenSign, payload(TokenSignError(step, payload(InnerErrorBox(file_error.clone())))));
}

using core::testing::AnswerCase;

using core::testing::expect_answers;

// The answer belongs to the pair of operation and kind, not to the kind's name: Inconsistent
// counts when listing quorum values but does not count during an approval. Nothing in this table
// is retryable, and even caller mistakes such as a timeout of -1 against a minimum of 60 may
// count.
TEST(QuorumTokenErrors, CountsAreFixedPerRowNotByWhoCouldHaveAvoidedThem) {
    const AnswerCase cases[] = {
        {"invalid timeout counts", SetTokenTimeoutError(SetTokenTimeoutErrorKind::InvalidTimeout, payload(-1, 60)),
         true, false},
        {"timeout too large counts", SetTokenTimeoutError(SetTokenTimeoutErrorKind::TimeoutTooLarge, payload(9999u)),
         true, false},
        {"existing token blocks timeouts", SetTokenTimeoutError(SetTokenTimeoutErrorKind::TokenExists), true, false},
        {"missing admin does not count", SetTokenTimeoutError(SetTokenTimeoutErrorKind::AdminNotLoggedIn), false,
         false},
        {"user may not generate", GenerateTokenError(GenerateTokenErrorKind::InvalidUserServiceCombination), true,
         false},
        {"quorum value too small", GenerateTokenError(GenerateTokenErrorKind::InvalidQuorumValue), false, false},
        {"listed values differ", ListQuorumValuesError(ListQuorumValuesErrorKind::Inconsistent), true, false},
        {"approvers differ during approval", approve(ApproveTokenErrorKind::Inconsistent), false, false},
        {"invalid token", DeleteTokenError(DeleteTokenErrorKind::InvalidToken), false, false},
        {"approval needed", SetQuorumValueError(SetQuorumValueErrorKind::InvalidQuorumApproval), false, false},
    };
    expect_answers(cases);
}

// An Approval kind gives no answer of its own; the result depends on the boxed approval error and
// on the route it took. A provider's not-implemented failure inside SetQuorumValueError does not
// count, while ApproveTokenErrorKind::NotImplemented boxed in a user deletion or policy change
// does.
TEST(QuorumTokenErrors, NestedApprovalAnswersFromItsOwnTable) {
    const auto not_implemented = ProviderError::operation_not_implemented("approve");
    // Only the throttled rows expect a retry; a disconnected device counts but is not retryable.
    // The last row puts two internal ProviderError layers around the throttled device error, so
    // conversion has to look through both of them to reach true, true. With 1 approval out of 2
    // required, the failure neither counts nor retries.
    const AnswerCase cases[] = {
        {"approval: provider not implemented",
         nested<SetQuorumValueError>(SetQuorumValueErrorKind::Approval,
                                     to_operation_error<ApproveTokenError>(not_implemented)),
         false, false},
        {"approval: device disconnected",
         nested<SetQuorumValueError>(SetQuorumValueErrorKind::Approval,
                                     to_operation_error<ApproveTokenError>(device_error(DeviceErrorKind::Disconnected))),
         true, false},
        {"approval: device throttled",
         nested<SetQuorumValueError>(SetQuorumValueErrorKind::Approval,
                                     to_operation_error<ApproveTokenError>(device_error(DeviceErrorKind::Throttled))),
         true, true},
        {"delete user: approval not implemented",
         nested<DeleteUserError>(DeleteUserErrorKind::Approval, approve(ApproveTokenErrorKind::NotImplemented)), true,
         false},
        {"delete user: too few approvals",
         nested<DeleteUserError>(DeleteUserErrorKind::Approval,
                                 ApproveTokenError(ApproveTokenErrorKind::TooFewApprovals, payload(1u, 2u))),
         false, false},
        {"set policy: approval not implemented",
         nested<SetPolicyError>(SetPolicyErrorKind::Approval, approve(ApproveTokenErrorKind::NotImplemented)), true,
         false},
        {"set policy: too few approvals",
         nested<SetPolicyError>(SetPolicyErrorKind::Approval,
                                ApproveTokenError(ApproveTokenErrorKind::TooFewApprovals, payload(1u, 2u))),
         false, false},
        {"register trust anchor: approval throttled twice boxed",
         nested<RegisterTrustAnchorError>(RegisterTrustAnchorErrorKind::Approval,
                                          to_operation_error<ApproveTokenError>(ProviderError::internal(
                                              ProviderError::internal(device_error(DeviceErrorKind::Throttled))))),
         true, true},
    };
    expect_answers(cases);
}

// Three firmware refusals have a dedicated approval kind, throttling becomes a device error, and
// the remaining samples fall back to Provider. A newly mapped firmware kind belongs in the first
// table, and must then not be among the fallback samples.
TEST(QuorumTokenErrors, ApprovalRequestReadsTheHsmRefusal) {
    struct Case {
        FirmwareErrorKind firmware;
        ApproveTokenErrorKind expected;
    };
    // Each firmware kind maps to one approval kind regardless of any code, since these errors are
    // built from the kind alone. For example, InvalidSession has to come out as UserTokenMismatch.
    const Case mapped[] = {
        {FirmwareErrorKind::InvalidSession, ApproveTokenErrorKind::UserTokenMismatch},
        {FirmwareErrorKind::QuorumFailed, ApproveTokenErrorKind::InvalidQuorumAuthorization},
        {FirmwareErrorKind::DuplicateQuorumUser, ApproveTokenErrorKind::DuplicateQuorumAuthorization},
    };
    for (const auto& c : mapped) {
        EXPECT_THAT(approve_token_error_from(FirmwareError(c.firmware)), IsError(c.expected));
    }

    // A throttled answer is the device's throttling; anything else keeps the firmware error
    // whole: its text and its answers.
    EXPECT_EQ(approve_token_error_from(FirmwareError(FirmwareErrorKind::Throttled)).debug(), "Device(Throttled)");
    // The braced list lives as long as the loop, so binding its elements by reference is fine. The
    // two samples differ in both kind and code, which shows that the fallback does not depend on
    // either one.
    for (const auto& other : {FirmwareError::with_code(FirmwareErrorKind::BadArguments, 130),
                              FirmwareError::with_code(FirmwareErrorKind::FunctionFailed, 192)}) {
        SCOPED_TRACE(other.debug());
        const auto boxed = approve_token_error_from(other);
        // The expected text is the firmware error's own display, so the Provider wrapper must not
        // add a prefix.
        EXPECT_THAT(boxed, IsError(ApproveTokenErrorKind::Provider, other.display()));
        // Both answers are compared with the firmware error itself instead of literals, so this
        // holds whatever FirmwareError decides for these kinds.
        EXPECT_EQ(boxed.should_track_error_metric(), other.should_track_error_metric());
        EXPECT_EQ(boxed.is_retryable(), other.is_retryable());
        // Debug text, unlike display, reveals each layer: Provider outside, InternalError next,
        // and the firmware error's debug form innermost.
        EXPECT_EQ(boxed.debug(), "Provider(InternalError(" + other.debug() + "))");
    }
}

// The metric answer passes up through three layers, from the file error through TokenSignError and
// MfaError to the user operation. Content that cannot be serialised, parsed or matched to the
// expected signature count is counted; failing to write the file or read the command line is not.
TEST(UserErrors, MfaFailuresCountOnlyForBrokenTokenFiles) {
    const auto serialization = FileWriteError(FileWriteErrorKind::Serialization, payload("bad map"));
    const auto write_failed =
        FileWriteError(FileWriteErrorKind::FileWrite, payload("/tmp/t", std::make_error_code(std::errc::io_error)));
    const auto deserialization = FileReadError(FileReadErrorKind::Deserialization, payload("eof"));
    // The two numbers disagree on purpose, 3 against 2, since this kind describes a token file
    // whose signature count is wrong.
    const auto wrong_count = FileReadError(FileReadErrorKind::WrongNumberOfSignatures, payload(3u, 2u));
    const auto read_failed =
        FileReadError(FileReadErrorKind::CommandLine, payload(std::make_error_code(std::errc::connection_reset)));
    // The same step gives different answers depending on the file error below it:
    // UnsignedTokenCreation counts with a serialization failure but not with a write failure. The
    // step therefore does not decide the answer when a file error is present. MissingSignedToken
    // has no file error beneath it and does not count.
    const AnswerCase cases[] = {
        {"unsupported strategy",
         nested<ModifyUserError>(ModifyUserErrorKind::Mfa,
                                 MfaError(MfaErrorKind::MfaStrategyNotSupported, payload("x"))),
         false, false},
        {"unsigned tokens not serialised",
         nested<ModifyUserError>(ModifyUserErrorKind::Mfa,
                                 token_sign(TokenSignErrorKind::UnsignedTokenCreation, serialization)),
         true, false},
        {"unsigned tokens not written",
         nested<ModifyUserError>(ModifyUserErrorKind::Mfa,
                                 token_sign(TokenSignErrorKind::UnsignedTokenCreation, write_failed)),
         false, false},
        {"signed tokens unreadable json",
         nested<ModifyUserError>(ModifyUserErrorKind::Mfa,
                                 token_sign(TokenSignErrorKind::SignedTokenRetrieval, deserialization)),
         true, false},
        {"pem with wrong signature count",
         nested<LoginError>(LoginErrorKind::Mfa, token_sign(TokenSignErrorKind::PemRetrieval, wrong_count)), true,
         false},
        // A transient I/O error below does not make an MFA failure retryable.
        {"command line read reset",
         nested<LoginError>(LoginErrorKind::Mfa, token_sign(TokenSignErrorKind::PemRetrieval, read_failed)), false,
         false},
        {"other signing failure",
         nested<LoginError>(
             LoginErrorKind::Mfa,
             MfaError(MfaErrorKind::TokenSign, payload(TokenSignError(TokenSignErrorKind::MissingSignedToken)))),
         false, false},
    };
    expect_answers(cases);
}

TEST(UserErrors, LoginAndLogoutHandTheQuestionsToWhatTheyBox) {
    // The first row takes its expectations from a fresh FirmwareError, so it checks that
    // internal_error passes both answers on unchanged, not what they are. The second row shows
    // that a failed credentials check stays uncounted once it is boxed in a user creation error.
    const AnswerCase cases[] = {
        {"internal firmware error", internal_error<LogoutError>(FirmwareError(FirmwareErrorKind::Throttled)),
         FirmwareError(FirmwareErrorKind::Throttled).should_track_error_metric(),
         FirmwareError(FirmwareErrorKind::Throttled).is_retryable()},
        {"credentials check never counts",
         nested<CreateUserError>(CreateUserErrorKind::Credentials, UserCheckError(UserCheckErrorKind::NullInUsername)),
         false, false},
    };
    expect_answers(cases);

    // The lookup's failure is the login failure's source.
    const IoError lookup(std::make_error_code(std::errc::no_such_file_or_directory));
    // The lookup error is passed through cause, which makes it reachable from source() as well as
    // part of the message.
    const LoginError login(LoginErrorKind::AuthenticationCredentialRetrievalFailure, payload(cause(lookup)));
    // An assertion rather than an expectation, because the next line dereferences the pointer.
    ASSERT_NE(login.source(), nullptr);
    EXPECT_EQ(login.source()->display(), lookup.display());
    // The expected text is assembled from the lookup's display, since the wording of a system
    // error comes from the platform.
    EXPECT_EQ(login.display(), "Failed to retrieve authentication credentials. " + lookup.display());
}

// login_error_from keeps details for a bad role only. The other check failures listed here
// collapse into one kind with one fixed text, so a caller cannot tell a bad username from a bad
// password.
TEST(UserErrors, LoginNeverSaysWhichPartOfTheCredentialsWasWrong) {
    // One built-in role and one internal role, so that the role text is checked for both forms.
    const UserRole roles[] = {UserRoleKind::CryptoUser, UserRole::internal("Auditor")};
    for (const auto& role : roles) {
        const auto login = login_error_from(UserCheckError(UserCheckErrorKind::InvalidRole, payload(role)));
        EXPECT_THAT(login, IsError(LoginErrorKind::InvalidRole, "Invalid Role " + role.debug()));
    }
    // These cover username, password and provider-specific failures. The last one carries a
    // password in its free text, which makes any leak of the payload visible in the comparisons
    // below.
    const UserCheckError malformed[] = {
        UserCheckError(UserCheckErrorKind::InvalidUsernameLength, payload(40u, 32u)),
        UserCheckError(UserCheckErrorKind::NullInUsername),
        UserCheckError(UserCheckErrorKind::InvalidPasswordLength),
        UserCheckError(UserCheckErrorKind::InvalidPassword),
        UserCheckError(UserCheckErrorKind::ProviderSpecific, payload("password hunter2 rejected")),
    };
    for (const auto& check : malformed) {
        SCOPED_TRACE(check.debug());
        const auto login = login_error_from(check);
        EXPECT_THAT(login, IsError(LoginErrorKind::IncorrectAuthenticationCredentials));
        // Debug output is checked as well as display because it normally prints payloads. An exact
        // match on the bare kind name proves that neither the lengths 40 and 32 nor the provider's
        // text survived the conversion.
        EXPECT_EQ(login.debug(), "IncorrectAuthenticationCredentials");
        EXPECT_EQ(login.display(), "Incorrect authentication credentials");
    }
}

// The same role reads differently in two errors: LoginError prints its debug form and
// UserCheckError its display form. Swapping one for the other would change messages for internal
// roles.
TEST(UserErrors, RolesPrintByDisplayInChecksAndByDebugInLogin) {
    const UserRole auditor = UserRole::internal("Auditor");
    EXPECT_EQ(LoginError(LoginErrorKind::InvalidRole, payload(UserRole(UserRoleKind::CryptoUser))).display(),
              "Invalid Role CryptoUser");
    EXPECT_EQ(LoginError(LoginErrorKind::InvalidRole, payload(auditor)).display(), "Invalid Role " + auditor.debug());
    EXPECT_EQ(UserCheckError(UserCheckErrorKind::InvalidRole, payload(auditor)).display(),
              "Invalid user role: Cannot convert role " + auditor.display() + " to Hsm-specific user role");
    // Guards the checks above: if both forms of this role were equal, they could not show which
    // one each error uses.
    EXPECT_NE(auditor.debug(), auditor.display());
}

// Checks that payload values land in the right places in the sentence. Many kinds carry two
// numbers, so swapped arguments would still give a plausible text; unequal values expose that.
TEST(UserErrors, TextsCarryTheirValues) {
    const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
    struct Case {
        // The box hides the concrete type, which lets one table hold errors from different
        // operations and read them through the common interface.
        InnerErrorBox error;
        std::string text;
    };
    // Payload order follows the sentence: TooFewApprovals with 1 and 2 reads as 1 present and 2
    // required, and PartialFailure with 2 and 5 as 2 of 5 connections. The nested MFA row shows
    // that the outer ModifyUserError adds no words of its own, while the signing step adds a
    // prefix before the file error's text.
    const Case cases[] = {
        {ApproveTokenError(ApproveTokenErrorKind::TooFewApprovals, payload(std::uint32_t{1}, std::uint32_t{2})),
         "Too few quorum approvals: currently 1 approvals, but 2 approvals required"},
        {SetTokenTimeoutError(SetTokenTimeoutErrorKind::InvalidTimeout, payload(std::int32_t{-5}, std::int32_t{60})),
         "Invalid timeout. Provided: -5, Minimum value: 60"},
        {ApproveTokenError(ApproveTokenErrorKind::BadTokenDataSize, payload(100u, 48u, std::uint16_t{4})),
         "Approval data size invalid: 100 bytes. Expected a multiple of 48 bytes up to a max of 4 tokens"},
        {UserCheckError(UserCheckErrorKind::ProviderSpecific, payload("name too odd")), "name too odd"},
        {nested<ModifyUserError>(
             ModifyUserErrorKind::Mfa,
             token_sign(TokenSignErrorKind::SignedTokenRetrieval,
                        FileReadError(FileReadErrorKind::FileRead, payload("/tmp/signed.json", missing)))),
         "Error retrieving signed tokens: Error reading file /tmp/signed.json: " + missing.message()},
        {MfaError(MfaErrorKind::MfaStrategyNotSupported, payload("token-sign v2")),
         "The MFA strategy token-sign v2 is not supported on this provider"},
        {InsertMaskedUserError(InsertMaskedUserErrorKind::PartialFailure, payload(2u, 5u)),
         "Insert masked user failed on 2 of 5 connections"},
        {ShareUsersError(ShareUsersErrorKind::NodeUserInfoNotFound, payload(std::uint32_t{7})),
         "Failed to retrieve user information for node 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error->debug());
        EXPECT_EQ(c.error->display(), c.text);
    }
}

// A cluster login error either wraps a single login failure, reports how many connections failed
// together with the first failure, or says that login is not implemented. The metric answer
// follows the wrapped failure: wrong credentials do not count, a disconnected device does.
TEST(UserErrors, ClusterLoginKeepsTheFirstFailureAndTheCounts) {
    const LoginError wrong(LoginErrorKind::IncorrectAuthenticationCredentials);
    const LoginError gone = to_operation_error<LoginError>(device_error(DeviceErrorKind::Disconnected));
    struct Case {
        const char* name;
        ClusterLoginError error;
        std::string text;
        // Points at one of the two local login errors above, or is null when the row has no
        // underlying login failure.
        const LoginError* first;
        std::uint64_t failed;
        std::uint64_t total;
        bool metric;
    };
    // The whole-login row shows the login failure's text unchanged, whereas rows with counts put
    // them in front, as in 1 of 3 connections. A failure on 2 of 2 connections keeps the same
    // wording as a partial one.
    const Case cases[] = {
        {"whole login", ClusterLoginError(ClusterLoginErrorKind::Login, payload(gone)), gone.display(), &gone, 0, 0,
         true},
        {"partial", connection_failures(wrong, 1, 3),
         "Login failed on 1 of 3 connections: Incorrect authentication credentials", &wrong, 1, 3, false},
        {"everywhere", connection_failures(gone, 2, 2), "Login failed on 2 of 2 connections: " + gone.display(), &gone,
         2, 2, true},
        {"not implemented", ClusterLoginError(ClusterLoginErrorKind::NotImplemented), "Login is not implemented",
         nullptr, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.display(), c.text);
        EXPECT_EQ(c.error.should_track_error_metric(), c.metric);
        EXPECT_FALSE(c.error.is_retryable());
        // Both count helpers accept kinds that carry no counts and return zero for them, as the
        // whole-login and not-implemented rows expect. Zero therefore does not mean that the login
        // succeeded.
        EXPECT_EQ(failed_connections(c.error), c.failed);
        EXPECT_EQ(total_connections(c.error), c.total);
        const auto* first = first_error(c.error);
        // Requires both pointers to be null or both to be set, so the dereferences inside the
        // following block cannot hit a null on either side.
        ASSERT_EQ(first == nullptr, c.first == nullptr);
        if (first != nullptr) {
            // Compared by debug text and not by address, so the test does not depend on where the
            // cluster error keeps its first failure.
            EXPECT_EQ(first->debug(), c.first->debug());
        }
    }
}

// Debug text names each kind from the outside in, with payloads in parentheses. Strings appear in
// quotes and numbers bare, so a text payload can be told from a numeric one.
TEST(UserErrors, DebugFormsShowTheNesting) {
    const auto modify = nested<ModifyUserError>(ModifyUserErrorKind::Mfa,
                                                MfaError(MfaErrorKind::MfaStrategyNotSupported, payload("totp")));
    EXPECT_EQ(modify.debug(), "Mfa(MfaStrategyNotSupported(\"totp\"))");
    const auto quorum = nested<SetQuorumValueError>(
        SetQuorumValueErrorKind::Approval, ApproveTokenError(ApproveTokenErrorKind::TooFewApprovals, payload(1u, 2u)));
    EXPECT_EQ(quorum.debug(), "Approval(TooFewApprovals(1, 2))");
}

// A clone has to own its whole chain. The original is destroyed at the end of the inner block, so
// a copy that still pointed into it would be read after its lifetime ended.
TEST(UserErrors, CopiesOutliveTheOriginal) {
    std::unique_ptr<VelmoraInnerError> copy;
    {
        const auto original = nested<CreateUserError>(
            CreateUserErrorKind::Approval,
            to_operation_error<ApproveTokenError>(ProviderError::internal(device_error(DeviceErrorKind::Throttled))));
        copy = original.clone();
    }
    EXPECT_TRUE(copy->should_track_error_metric());
    EXPECT_TRUE(copy->is_retryable());
    // The device's sentence comes through the user, approval and provider layers without any
    // prefix, and the two answers above come from the same innermost error.
    EXPECT_EQ(copy->display(), "The device has throttled the request.");
}

// Problems with the certificate itself map to specific kinds, prefix the check's text and do not
// count. An OpenSSL failure becomes Provider, keeps the check's text without a prefix and counts
// in the metric.
TEST(CertificateErrors, TrustAnchorRegistrationReadsTheCertificateCheck) {
    const OpensslErrorStack stack{{"error:0A000086:SSL routines::certificate verify failed"}};
    struct Case {
        const char* what;
        CertificateCheckError check;
        RegisterTrustAnchorErrorKind expected;
        std::string text;
        bool counts;
    };
    // The unparsable row shows three texts joined: the registration prefix, the check's own
    // sentence, and the placeholder printed for an empty OpenSSL stack. Index values are printed
    // as given, so an expiry at 2 ends in "index: 2".
    const Case cases[] = {
        {"no certificate", CertificateCheckError(CertificateCheckErrorKind::NoCertificatesFound),
         RegisterTrustAnchorErrorKind::InvalidCertificate,
         "Invalid Certificate: Failed to decode the certificate. Error: No valid certificates found in the provided "
         "object.",
         false},
        {"unparsable",
         CertificateCheckError(CertificateCheckErrorKind::CertificateParsing, payload(OpensslErrorStack{})),
         RegisterTrustAnchorErrorKind::InvalidCertificate,
         "Invalid Certificate: Failed to decode the certificate. Error: Failed to parse the provided certificate "
         "object. Reason: OpenSSL error",
         false},
        {"expired", CertificateCheckError(CertificateCheckErrorKind::CertificateExpired, payload(std::uint64_t{2})),
         RegisterTrustAnchorErrorKind::ExpiredCertificate,
         "The provided certificate has expired. Error: Expected valid certificate. Found expired certificate at index: "
         "2",
         false},
        {"algorithm", CertificateCheckError(CertificateCheckErrorKind::UnsupportedSignatureAlgorithm, payload(0u)),
         RegisterTrustAnchorErrorKind::UnsupportedSignatureAlgorithm,
         "The provided certificate uses an unsupported signature algorithm. Error: Certificate at index: 0 uses "
         "unsupported signing algorithm",
         false},
        {"openssl failed",
         CertificateCheckError(CertificateCheckErrorKind::OpensslInternal, payload("X509 store", stack)),
         RegisterTrustAnchorErrorKind::Provider,
         "X509 store. Reason: error:0A000086:SSL routines::certificate verify failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reg = register_trust_anchor_error_from(c.check);
        EXPECT_THAT(reg, IsError(c.expected, c.text));
        EXPECT_EQ(reg.should_track_error_metric(), c.counts);
        EXPECT_FALSE(reg.is_retryable());
        // For the certificate kinds, the original check must stay reachable as the source. The
        // Provider row is left out, so its source is not pinned by this test.
        if (c.expected != RegisterTrustAnchorErrorKind::Provider) {
            ASSERT_NE(reg.source(), nullptr);
            EXPECT_EQ(reg.source()->display(), c.check.display());
        }
    }
}

// An empty stack still yields readable text, which keeps messages that end in a reason from ending
// in nothing.
TEST(CertificateErrors, OpensslStackPrintsItsEntriesOrAPlaceholder) {
    EXPECT_EQ(OpensslErrorStack{}.display(), "OpenSSL error");
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro's arguments at the comma between the entries.
    EXPECT_EQ((OpensslErrorStack{{"a", "b"}}.display()), "a, b");
    const auto chain_openssl =
        CertificateChainError(CertificateChainErrorKind::X509ChainCheckError,
                              payload(CertificateCheckError(CertificateCheckErrorKind::OpensslInternal,
                                                            payload("load", OpensslErrorStack{}))));
    // A chain error of this kind shows the inner check's text with no prefix and also takes its
    // metric answer from it: an OpenSSL failure counts, an expired certificate does not.
    EXPECT_EQ(chain_openssl.display(), "load. Reason: OpenSSL error");
    EXPECT_TRUE(chain_openssl.should_track_error_metric());
    const auto chain_expired = CertificateChainError(
        CertificateChainErrorKind::X509ChainCheckError,
        payload(CertificateCheckError(CertificateCheckErrorKind::CertificateExpired, payload(1u))));
    EXPECT_FALSE(chain_expired.should_track_error_metric());
}

TEST(CertificateErrors, ServerKindAndSharedVariants) {
    // The server's type name is kept as text and appears in both forms, quoted only in debug. Such
    // an error does not count in the metric.
    const auto server = CertificateError::server("InvalidAction");
    EXPECT_EQ(server.display(), "Server side certificate error, type: InvalidAction");
    EXPECT_EQ(server.debug(), "Server { kind: \"InvalidAction\" }");
    EXPECT_FALSE(server.should_track_error_metric());

    // The shared conversion gives a certificate error the same Device form and answers that
    // throttling has in the quorum token tests.
    const auto throttled = to_operation_error<CertificateError>(device_error(DeviceErrorKind::Throttled));
    EXPECT_EQ(throttled.debug(), "Device(Throttled)");
    EXPECT_TRUE(throttled.should_track_error_metric());
    EXPECT_TRUE(throttled.is_retryable());

    // A provider that does not implement listing yields an error that stays out of the metric.
    const auto not_implemented = to_operation_error<ListError>(ProviderError::operation_not_implemented("list"));
    EXPECT_FALSE(not_implemented.should_track_error_metric());
}

}  // namespace management_operation_errors_test
}  // namespace velmora::session
