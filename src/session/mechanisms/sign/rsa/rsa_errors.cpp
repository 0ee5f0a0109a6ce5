/*
 * Holds the message tables for the RSA verification, signing, recovery and key-check errors and
 * exposes them through each type's table(). Every operation has its own namespace, so the names
 * Kind and kRows can be reused without clashing. The tables are checked at compile time, so one
 * that breaks the checked rule stops the build rather than failing at run time.
 */
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"

#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using core::Row;
using core::rows_complete;
using core::rows_in_order;

namespace {

// Shared by PSS signing and verification so that both report the same text. The placeholder takes
// the error's payload: a salt length of 64 reads as "Salt length 64 provided for RSA PKCS PSS
// operation is invalid."
constexpr std::string_view kSaltLength = "Salt length {} provided for RSA PKCS PSS operation is invalid.";

namespace rsa_pkcs_verify_op {
using Kind = RsaPkcsVerifyErrorKind;
// The order is that of the catalog declaration, not alphabetical, and has to change together with
// it. The three signature rows have fixed texts without placeholders, so they need no payload to
// print.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Data),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(InternalError),
    VELMORA_ROW(SignatureMissing, "The signature was not provided for verification.", No, No),
    VELMORA_ROW(SignatureInvalid, "The supplied signature is invalid.", No, No),
    VELMORA_ROW(SignatureDataLenRange, "Length of signature provided is invalid.", No, No),
};
static_assert(rows_complete<Kind::SignatureDataLenRange>(kRows));
}  // namespace rsa_pkcs_verify_op

namespace rsa_pss_sign_op {
using Kind = RsaPssSignErrorKind;
// InvalidSaltLength comes before InternalError here, whereas in PSS verification it is the last
// row; a row block copied from one table to the other would be out of order.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad),  VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),      VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Data),          VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(KeyUsage),      VELMORA_ROW(InvalidSaltLength, kSaltLength, No, No),
    VELMORA_SHARED_ROW(InternalError),
};
static_assert(rows_complete<Kind::InternalError>(kRows));
}  // namespace rsa_pss_sign_op

namespace rsa_pss_verify_op {
using Kind = RsaPssVerifyErrorKind;
// Signature failures are grouped under the one shared Signature row, unlike the PKCS verification
// table above, which spells them out as separate rows.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Data),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Signature),
    VELMORA_ROW(InvalidSaltLength, kSaltLength, No, No),
};
static_assert(rows_complete<Kind::InvalidSaltLength>(kRows));
}  // namespace rsa_pss_verify_op

namespace rsa_pkcs_recover_rows {
using Kind = RsaPkcsRecoverErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Device), VELMORA_SHARED_ROW(Provider),       VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Data),   VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(KeyUsage),
};
static_assert(rows_complete<Kind::KeyUsage>(kRows));
}  // namespace rsa_pkcs_recover_rows

namespace raw_rsa_public_decrypt {
using Kind = RawRsaPublicDecryptErrorKind;
// SignatureData prints only the text of the SignatureError it carries, so the message depends on
// that inner error.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Data),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_ROW(SignatureData, "{}", No, No),
};
static_assert(rows_complete<Kind::SignatureData>(kRows));
}  // namespace raw_rsa_public_decrypt

namespace raw_rsa_sign {
using Kind = RawRsaSignErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Device), VELMORA_SHARED_ROW(Provider),       VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Data),   VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(KeyUsage),
};
// This form of the check takes the table alone and names no last kind, so there is no argument to
// update when members are added.
static_assert(rows_in_order(kRows));
}  // namespace raw_rsa_sign

namespace rsa_verify_validation {
using Kind = RsaVerifyValidationErrorKind;
// The reason given with UnexpectedFailure fills the placeholder at the end of its message.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_ROW(UnexpectedFailure, "Unexpected failure validating rsa key for verify and get modulus length. Reason {}",
                Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace rsa_verify_validation

}  // namespace

// Each definition must return the table of its own operation; all the tables convert to the same
// span type, so the compiler would accept a mixed-up pair.
std::span<const Row> RsaPkcsVerifyError::table() noexcept { return rsa_pkcs_verify_op::kRows; }
std::span<const Row> RsaPssSignError::table() noexcept { return rsa_pss_sign_op::kRows; }
std::span<const Row> RsaPssVerifyError::table() noexcept { return rsa_pss_verify_op::kRows; }
std::span<const Row> RsaPkcsRecoverError::table() noexcept { return rsa_pkcs_recover_rows::kRows; }
std::span<const Row> RawRsaPublicDecryptError::table() noexcept { return raw_rsa_public_decrypt::kRows; }
std::span<const Row> RawRsaSignError::table() noexcept { return raw_rsa_sign::kRows; }
std::span<const Row> RsaVerifyValidationError::table() noexcept { return rsa_verify_validation::kRows; }

}  // namespace velmora::session
