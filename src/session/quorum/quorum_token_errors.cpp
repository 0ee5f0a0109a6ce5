/*
 * Holds the message tables behind the quorum error types and turns a firmware refusal of an
 * approval into an ApproveTokenError. Each error type has its own table of rows, one per kind,
 * with the text and two flags, and table() hands it out as a span. The tables are checked at
 * compile time, so a kind and its row have to be added together. Placeholders in a text stand for
 * the error's payload values, in the order the header gives.
 */
#include "session/quorum/quorum_token_errors.hpp"

#include "core/device_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using core::FirmwareErrorKind;
using core::ProviderError;
using core::Row;
using core::rows_complete;
using core::to_operation_error;

namespace {

namespace list_tokens {
using Kind = ListTokensErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(NotLoggedIn, "User is not logged in", No, No),
    VELMORA_ROW(NotImplemented, "List tokens is not implemented", Yes, No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
};
// The argument is the last kind of the enumeration, here Session. A kind appended after it needs
// both a new row and a new argument here.
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace list_tokens

namespace delete_token {
using Kind = DeleteTokenErrorKind;
// delete_quorum_token raises NotLoggedIn when it finds no user type, and AdminNotLoggedIn when the
// admin flag is true for anyone but a crypto officer. The first is tested earlier, so a logged-out
// caller asking as admin gets NotLoggedIn.
constexpr Row kRows[] = {
    VELMORA_ROW(NotImplemented, "Delete token is not implemented", Yes, No),
    VELMORA_ROW(AdminNotLoggedIn, "An Admin must be logged in to delete all tokens on an HSM", No, No),
    VELMORA_ROW(NotLoggedIn, "User is not logged in", No, No),
    VELMORA_ROW(InvalidToken, "Invalid token", No, No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace delete_token

namespace generate_token {
using Kind = GenerateTokenErrorKind;
// The two key rows are opposites: one is for a key given where the service takes none, the other
// for a key missing where the service needs it. By its text, InvalidQuorumValue covers a value of
// 0 or 1, and 2 is the smallest that allows a token.
constexpr Row kRows[] = {
    VELMORA_ROW(NotImplemented, "Generate token is not implemented", Yes, No),
    VELMORA_ROW(InvalidUserServiceCombination, "The logged in user cannot generate a token for the specified service",
                Yes, No),
    VELMORA_ROW(InvalidQuorumValue, "Quorum value for a service must be greater than 1 to generate token", No, No),
    VELMORA_ROW(TokenExists, "A token already exists for an operation of this service type", No, No),
    VELMORA_ROW(KeyProvidedForInvalidService, "A token cannot be generated with a key for the specified service", No,
                No),
    VELMORA_ROW(KeyNotProvidedForKeyQuorumService,
                "A key must be provided to generate a token for the specified service", No, No),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(KeyUsage),
};
// KeyUsage follows Session in this enumeration, so it is the one to name.
static_assert(rows_complete<Kind::KeyUsage>(kRows));
}  // namespace generate_token

namespace set_quorum_value {
using Kind = SetQuorumValueErrorKind;
// Approval's text is a bare placeholder: the message is that of the nested ApproveTokenError, so a
// nested NoSignatures reads "No token signatures provided". Its flags are likewise marked Payload
// instead of Yes or No.
constexpr Row kRows[] = {
    VELMORA_ROW(AdminNotLoggedIn, "An Admin must be logged in to set quorum value", No, No),
    VELMORA_ROW(InvalidValue, "Invalid quorum value provided", No, No),
    VELMORA_ROW(InvalidQuorumApproval, "This operation requires quorum approval", No, No),
    VELMORA_ROW(NotImplemented, "Set quorum value is not implemented", Yes, No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_ROW(Approval, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::Approval>(kRows));
}  // namespace set_quorum_value

namespace set_token_timeout {
using Kind = SetTokenTimeoutErrorKind;
// InvalidTimeout takes two values and TimeoutTooLarge one. With -1 provided and a minimum of 10,
// say, the first reads "Invalid timeout. Provided: -1, Minimum value: 10".
constexpr Row kRows[] = {
    VELMORA_ROW(NotImplemented, "Set timeout is not implemented", Yes, No),
    VELMORA_ROW(AdminNotLoggedIn, "An Admin must be logged in to set token timeout", No, No),
    VELMORA_ROW(InvalidTimeout, "Invalid timeout. Provided: {}, Minimum value: {}", Yes, No),
    VELMORA_ROW(TimeoutTooLarge, "Provided token timeout of {} seconds is too large", Yes, No),
    VELMORA_ROW(TokenExists, "Unable to set token timeouts. Ensure existing tokens are deleted before retrying.", Yes,
                No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace set_token_timeout

namespace list_quorum_values {
using Kind = ListQuorumValuesErrorKind;
// Flags belong to the table, not to the kind's name: Inconsistent has Yes, No here and No, No in
// the approval table, so a row copied between them needs its flags looked at again.
constexpr Row kRows[] = {
    VELMORA_ROW(Inconsistent, "The quorum values are inconsistent", Yes, No),
    VELMORA_ROW(NotImplemented, "List quorum values is not implemented", Yes, No),
    VELMORA_ROW(KeyQuorumNotSuported, "Key quorum services are not supported for list quorum values", No, No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace list_quorum_values

namespace list_token_timeouts {
using Kind = ListTokenTimeoutsErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(Inconsistent, "The timeout values are inconsistent", Yes, No),
    VELMORA_ROW(NotImplemented, "List timeouts is not implemented", Yes, No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace list_token_timeouts

namespace approve_token {
using Kind = ApproveTokenErrorKind;
// The number of placeholders differs by row: BadTokenDataSize takes three, TooFewApprovals,
// InvalidSignatureLength and InvalidUsernameLength two, InvalidRole one. For current 1 and
// required 3, TooFewApprovals reads "Too few quorum approvals: currently 1 approvals, but 3
// approvals required".
constexpr Row kRows[] = {
    VELMORA_ROW(NotImplemented, "Approve token is not implemented", Yes, No),
    VELMORA_ROW(Inconsistent, "Required number of approvers for this operation is inconsistent across the cluster", No,
                No),
    VELMORA_ROW(Required, "Quorum approval is required for this operation", No, No),
    VELMORA_ROW(UserTokenMismatch, "Provided approval token was not generated by the currently logged in user", No, No),
    VELMORA_ROW(NotLoggedIn, "User is not logged in", No, No),
    VELMORA_ROW(InvalidQuorumAuthorization, "Invalid username-signature pair for quorum authorization", No, No),
    VELMORA_ROW(DuplicateQuorumAuthorization, "Duplicate username-signature pair provided for quorum authorization", No,
                No),
    VELMORA_ROW(TooFewApprovals, "Too few quorum approvals: currently {} approvals, but {} approvals required", No, No),
    VELMORA_ROW(NoSignatures, "No token signatures provided", No, No),
    VELMORA_ROW(BadTokenDataSize,
                "Approval data size invalid: {} bytes. Expected a multiple of {} bytes up to a max of {} tokens", No,
                No),
    VELMORA_ROW(InvalidSignatureLength,
                "Invalid signature length in token approval file: {} bytes. Expected length: {} bytes", No, No),
    VELMORA_ROW(InvalidUsernameLength, "Invalid username length: {}. Maximum allowed length is: {}.", No, No),
    VELMORA_ROW(InvalidRole, "Invalid Role: provided role {} is invalid", No, No),
    VELMORA_ROW(NullInUsername, "Invalid Username: username contains null bytes", No, No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace approve_token

}  // namespace

// The tables are namespace-scope constants with static lifetime, so the returned spans stay valid
// for the whole run.
std::span<const Row> ListTokensError::table() noexcept { return list_tokens::kRows; }
std::span<const Row> DeleteTokenError::table() noexcept { return delete_token::kRows; }
std::span<const Row> GenerateTokenError::table() noexcept { return generate_token::kRows; }
std::span<const Row> SetQuorumValueError::table() noexcept { return set_quorum_value::kRows; }
std::span<const Row> SetTokenTimeoutError::table() noexcept { return set_token_timeout::kRows; }
std::span<const Row> ListQuorumValuesError::table() noexcept { return list_quorum_values::kRows; }
std::span<const Row> ListTokenTimeoutsError::table() noexcept { return list_token_timeouts::kRows; }
std::span<const Row> ApproveTokenError::table() noexcept { return approve_token::kRows; }

ApproveTokenError approve_token_error_from(FirmwareError error) {
    using Kind = ApproveTokenError::Kind;
    // The kind is read before the default branch moves the error. The three named kinds drop the
    // firmware error and keep just the variant; a firmware kind added later lands in the default
    // without a compile error.
    switch (error.kind()) {
        case FirmwareErrorKind::InvalidSession: return ApproveTokenError(Kind::UserTokenMismatch);
        case FirmwareErrorKind::QuorumFailed: return ApproveTokenError(Kind::InvalidQuorumAuthorization);
        case FirmwareErrorKind::DuplicateQuorumUser: return ApproveTokenError(Kind::DuplicateQuorumAuthorization);
        default: return to_operation_error<ApproveTokenError>(std::move(error));
    }
}

}  // namespace velmora::session
