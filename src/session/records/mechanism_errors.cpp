/*
 * Holds the message tables of four operation-level errors as compile-time arrays and hands each
 * out through its error's table() as a span over static storage. Each table sits in its own
 * namespace with its own Kind alias, so a bare name like DataBufferTooLarge can have one text for
 * the RSA check and another for reading an attribute. A static_assert after each table checks its
 * rows during the build.
 */
#include "session/records/mechanism_errors.hpp"

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using core::Row;
using core::rows_complete;

namespace {

namespace rsa_pkcs_modulus {
using Kind = RsaPkcsModulusErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(DataBufferTooLarge, "Modulus length too small for the Rsa pkcs operation: {}.", No, No),
};
static_assert(rows_complete<Kind::DataBufferTooLarge>(kRows));
}  // namespace rsa_pkcs_modulus

// ------------------------------------------------------------ operation-level errors
namespace cmac_verify_op {
using Kind = CmacVerifyErrorKind;
// The rows stand in the order of the header's enumerators; Session, the last of them, is the one
// the check below names.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Data),     VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),       VELMORA_SHARED_ROW(Provider), VELMORA_SHARED_ROW(Signature),
    VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace cmac_verify_op

namespace mldsa_sign_validation {
using Kind = MldsaSignValidationErrorKind;
// The shared rows carry no text or flags here: a change to them belongs where they are defined and
// reaches the other tables that use them.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_ROW(QuorumRequired, "Quorum approval is required for this operation", No, No),
    VELMORA_ROW(UnexpectedFailure,
                "Unexpected failure validating ML-DSA key for sign and get signature length. Reason {}", Yes, No),
};
static_assert(rows_complete<Kind::UnexpectedFailure>(kRows));
}  // namespace mldsa_sign_validation

// A sensitive or invalid attribute type is an HSM refusal worth booking and retrying;
// an object the HSM does not know is the caller's.
namespace get_attribute_mechanism {
using Kind = GetAttributeErrorKind;
// The text of MldsaAlgorithm is only {}, so its message is that of the carried
// MldsaAlgorithmError, and Payload in place of Yes or No leaves the last flag to that error too.
constexpr Row kRows[] = {
    VELMORA_ROW(AttributeTypeSensitive,
                "The attribute you're attempting to retrieve is sensitive and can not be retrieved.", Yes, Yes),
    VELMORA_ROW(AttributeTypeInvalid, "The attribute type specified is invalid.", Yes, Yes),
    VELMORA_ROW(DataBufferTooLarge, "Could not convert data_buffer length to u16", Yes, Yes),
    VELMORA_ROW(DataBufferTooSmall, "Data buffer provided is too small", Yes, Yes),
    VELMORA_ROW(InvalidObject, "The provided object is not valid for this HSM", No, No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_ROW(MldsaAlgorithm, "{}", Yes, Payload),
};
static_assert(rows_complete<Kind::MldsaAlgorithm>(kRows));
}  // namespace get_attribute_mechanism

}  // namespace

std::span<const Row> RsaPkcsModulusError::table() noexcept { return rsa_pkcs_modulus::kRows; }
std::span<const Row> CmacVerifyError::table() noexcept { return cmac_verify_op::kRows; }
std::span<const Row> MldsaSignValidationError::table() noexcept { return mldsa_sign_validation::kRows; }
std::span<const Row> GetAttributeError::table() noexcept { return get_attribute_mechanism::kRows; }

}  // namespace velmora::session
