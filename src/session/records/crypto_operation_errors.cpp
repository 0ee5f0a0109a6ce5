/*
 * Holds the message tables of the RSA, MAC, AES, wrap, unwrap and EC signing check errors, and the
 * length check for an unwrap's IV. Each table() returns a span over one constant array, and two
 * RSA enumerations share a single array. Compile-time assertions tie the tables to their
 * enumerations, so the order of rows and enumerators has to change together. Variants common to
 * many operations come from the shared rows; the others spell out their text here.
 */
#include "session/records/crypto_operation_errors.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using core::Row;
using core::payload;
using core::rows_complete;
using core::rows_in_order;

namespace {

constexpr std::string_view kHashNotSupported = "Hash algorithm {} is not supported.";
// Shared by the wrap and unwrap tables so that both report the mismatch in the same words. It has
// two placeholders, so the error must carry two values, the mask generation function's hash first
// and the digest second.
constexpr std::string_view kMaskGeneration = "Cannot specify {} Mask Generation Function for {} Digest algorithm";

namespace rsa_pkcs_sign_op {
using Kind = RsaPkcsSignErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad), VELMORA_SHARED_ROW(Device),        VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),      VELMORA_SHARED_ROW(Data),          VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(KeyUsage),     VELMORA_SHARED_ROW(InternalError),
};
static_assert(rows_complete<Kind::InternalError>(kRows));
}  // namespace rsa_pkcs_sign_op

namespace mac_stream {
using Kind = MacStreamErrorKind;
// OperationActive sits between shared rows because the rows follow the enumerators, not because of
// any grouping. Moving it to the end would break that order.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Data),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_ROW(OperationActive, "An operation is already active on this stream", No, No),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace mac_stream

namespace raw_rsa {
using Kind = RawRsaErrorKind;
// This array serves RawRsaError and RsaPkcsEncryptDecryptError alike, so a changed text shows up
// in both.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Device),        VELMORA_SHARED_ROW(Provider),       VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Data),          VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(InternalError),
};
static_assert(rows_complete<Kind::InternalError>(kRows));
// Ties the second enumeration to the shared rows: adding a variant to only one of the two shifts
// InternalError and stops the build. The enumerators before it must keep the same order in both as
// well.
static_assert(static_cast<int>(RsaPkcsEncryptDecryptErrorKind::InternalError) == static_cast<int>(Kind::InternalError));
}  // namespace raw_rsa

namespace aes_ctr_op {
using Kind = AesCtrErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Data),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_ROW(CounterOverflowed, "Counter for AES CTR operation overflowed. Error: {}", No, No),
};
static_assert(rows_complete<Kind::CounterOverflowed>(kRows));
}  // namespace aes_ctr_op

namespace aes_gcm_rows {
using Kind = AesGcmErrorKind;
// Authentication comes last here, after InternalError, while the RSA tables end with
// InternalError. The rows can't be copied from one table to another without checking the
// enumeration.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad),   VELMORA_SHARED_ROW(Device),   VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Data),           VELMORA_SHARED_ROW(KeyUsage), VELMORA_SHARED_ROW(InternalError),
    VELMORA_SHARED_ROW(Authentication),
};
static_assert(rows_complete<Kind::Authentication>(kRows));
}  // namespace aes_gcm_rows

// The own variants of the wrap and unwrap errors are logged in debug form only; their
// texts are ours.
namespace wrap_key_op {
using Kind = WrapKeyErrorKind;
// The number of placeholders matches the values each variant carries. InvalidIV, for instance,
// takes the candidate IVs and then the mechanism, while InvalidAesKeySize takes only the size.
constexpr Row kRows[] = {
    VELMORA_ROW(KeyUnextractable, "The key's attributes do not allow it to be extracted.", No, No),
    VELMORA_ROW(InvalidAesKeySize, "Invalid AES key size: {}", No, No),
    VELMORA_ROW(InvalidIV, "Invalid IV {} for {} wrapping", No, No),
    VELMORA_ROW(IvNotExpected, "An IV is not expected for {} wrapping", No, No),
    VELMORA_ROW(WrappingKeyInvalid, "The wrapping key is not valid", No, No),
    VELMORA_ROW(UnsupportedWrappingKeyType, "The type of the wrapping key is not supported", No, No),
    VELMORA_ROW(MismatchWrapTemplate, "The key does not match the wrapping key's wrap template", No, No),
    VELMORA_ROW(UnsupportedMaskGenerationFunctionForDigest, kMaskGeneration, No, No),
    VELMORA_ROW(UnsupportedPayloadKeyClass, "Keys of class {} cannot be wrapped", No, No),
    VELMORA_ROW(TagLengthRequired, "A tag length is required", No, No),
    VELMORA_ROW(TagLengthInvalid, "Invalid tag length: {}", No, No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_ROW(Approval, "{}", Payload, Payload),
    VELMORA_ROW(TokenDeletion, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::TokenDeletion>(kRows));
}  // namespace wrap_key_op

namespace unwrap_rows {
using Kind = UnwrapErrorKind;
// Some variants share a name with the wrap table but carry other values: InvalidAesKeySize takes
// the actual and the expected size here, and InvalidIV takes a finished sentence such as the one
// built by to_unwrap_iv. KeyCreation has both flags fixed at Yes, whereas Approval and
// TokenDeletion take theirs from the error they carry.
constexpr Row kRows[] = {
    VELMORA_ROW(IvRequired, "An IV is required for this unwrap", No, No),
    VELMORA_ROW(TagLengthRequired, "A tag length is required", No, No),
    VELMORA_ROW(TagLengthInvalid, "Invalid tag length: {}", No, No),
    VELMORA_ROW(InvalidAesKeySize, "Invalid AES key size {}. Expected {}", No, No),
    VELMORA_ROW(UnsupportedHashAlgorithm, kHashNotSupported, No, No),
    VELMORA_ROW(UnsupportedMaskGenerationFunctionForDigest, kMaskGeneration, No, No),
    VELMORA_ROW(InvalidIV, "{}", No, No),
    VELMORA_SHARED_ROW(Internal),
    VELMORA_SHARED_ROW(Attribute),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Data),
    VELMORA_ROW(KeyCreation, "{}", Yes, Yes),
    VELMORA_ROW(Approval, "{}", Payload, Payload),
    VELMORA_ROW(TokenDeletion, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::TokenDeletion>(kRows));
}  // namespace unwrap_rows

namespace ec_sign_validation {
using Kind = EcSignValidationErrorKind;
// UnexpectedFailure takes the reason as its single value; the three shared rows cover the ordinary
// refusals.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_ROW(UnexpectedFailure, "Unexpected failure validating EC key for sign and get prime length. Reason {}", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace ec_sign_validation

}  // namespace

std::span<const Row> RsaPkcsSignError::table() noexcept { return rsa_pkcs_sign_op::kRows; }
std::span<const Row> MacStreamError::table() noexcept { return mac_stream::kRows; }
std::span<const Row> RawRsaError::table() noexcept { return raw_rsa::kRows; }
// Returns the raw RSA rows on purpose, relying on the two enumerations having the same layout.
std::span<const Row> RsaPkcsEncryptDecryptError::table() noexcept { return raw_rsa::kRows; }
std::span<const Row> AesCtrError::table() noexcept { return aes_ctr_op::kRows; }
std::span<const Row> AesGcmError::table() noexcept { return aes_gcm_rows::kRows; }
std::span<const Row> WrapKeyError::table() noexcept { return wrap_key_op::kRows; }
std::span<const Row> UnwrapError::table() noexcept { return unwrap_rows::kRows; }
std::span<const Row> EcSignValidationError::table() noexcept { return ec_sign_validation::kRows; }

// Turns an IV of variable length into a fixed array, so code after this point need not check its
// length again. The outer expected tells a bad IV from a good one, and the inner optional tells a
// missing IV from a present one.
std::expected<std::optional<std::array<std::uint8_t, kUnwrapIvLength>>, UnwrapError> to_unwrap_iv(
    std::optional<std::vector<std::uint8_t>> iv) {
    // A missing IV is a success with no value. An empty vector is not the same thing: it counts as
    // an IV of 0 bytes and fails the length check below.
    if (!iv) return std::nullopt;
    // Must come before the copy, which writes as many bytes as the vector holds into an array of
    // 8. A 12-byte IV ends here with InvalidIV; an 8-byte one goes on and is copied unchanged.
    if (iv->size() != kUnwrapIvLength) {
        return std::unexpected(UnwrapError(UnwrapError::Kind::InvalidIV,
                                           payload(fmt::format("IV for unwrap must be {} bytes", kUnwrapIvLength))));
    }
    std::array<std::uint8_t, kUnwrapIvLength> out{};
    std::copy(iv->begin(), iv->end(), out.begin());
    return out;
}

}  // namespace velmora::session
