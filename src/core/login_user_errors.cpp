/*
 * Supplies the catalog rows behind LoginError: the text of each login failure and its two answers,
 * whether it counts against the connection and whether it may be retried.
 */
#include "core/login_user_errors.hpp"

#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"

namespace velmora::core {

namespace {

namespace login {
using Kind = LoginErrorKind;
// Payload replaces a fixed Yes or No in the two rows that wrap another error, leaving both answers
// to that error. InvalidRole prints its role in debug form.
constexpr Row kRows[] = {
    VELMORA_ROW(NotImplemented, "Login is not implemented", Yes, No),
    VELMORA_ROW(AlreadyLoggedIn, "User is already logged in", No, No),
    VELMORA_ROW(AnotherUserAlreadyLoggedIn, "Another user is already logged in", No, No),
    VELMORA_ROW(AuthenticationCredentialRetrievalFailure, "Failed to retrieve authentication credentials. {}", Payload,
                Payload),
    VELMORA_ROW(CryptoOfficerLoginDuringReadOnlySession, "Cannot login as CryptoOfficer as ReadOnly session exists", No,
                No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_ROW(IncorrectAuthenticationCredentials, "Incorrect authentication credentials", No, No),
    VELMORA_SHARED_ROW(InternalError),
    VELMORA_ROW(InvalidSession, "Invalid session", No, No),
    VELMORA_ROW(InvalidRole, "Invalid Role {:?}", No, No),
    VELMORA_ROW(UserLocked, "Too many invalid authentication attempts, user locked", No, No),
    VELMORA_ROW(Mfa, "{}", Payload, Payload),
};
// Names the last kind of the header's list; appending a kind after Mfa means changing this
// argument too.
static_assert(rows_complete<Kind::Mfa>(kRows));
}  // namespace login

}  // namespace

std::span<const Row> LoginError::table() noexcept { return login::kRows; }

}  // namespace velmora::core
