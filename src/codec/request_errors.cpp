/*
 * Holds the message tables of four request error types. Each table sits in a namespace of its own,
 * so the names Kind and kRows can repeat, and the table() functions at the end hand them out.
 */
#include "codec/request_errors.hpp"

#include "core/error_catalog.hpp"

namespace velmora::codec {

using core::Row;
using core::rows_in_order;

namespace {

namespace mldsa_verify_init_op {
using Kind = MldsaVerifyInitRequestErrorKind;
// Rows follow the order in which the header lists the kinds. Payload leaves both answers to the
// wrapped error, while Yes and No fix them in the row.
constexpr Row kRows[] = {
    VELMORA_ROW(Internal, "ML-DSA verify init request creation failed with {}", Payload, Payload),
    VELMORA_ROW(TypeConversion, "Failed to convert data type into another type", No, No),
    VELMORA_ROW(KeyTypeConversion, "Failed to convert KeyType to u32", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace mldsa_verify_init_op

namespace oaep_decrypt_request {
using Kind = RsaOaepDecryptRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(TypeConversion, "Failed to convert data type into another type", No, No),
    VELMORA_ROW(FfiError, "Failed to create Vok2 request packet. {}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace oaep_decrypt_request

namespace all_attributes_request {
using Kind = GetAllAttributesRequestErrorKind;
constexpr Row kRows[] = {VELMORA_ROW(InternalError, "Request for attributes failed: {}", Payload, Payload)};
static_assert(rows_in_order(kRows));
}  // namespace all_attributes_request

namespace export_public_key_request {
using Kind = ExportPublicKeyRequestErrorKind;
// The bare placeholder makes the message carried by the error the whole text.
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidBufferLength, "{}", No, No),
    VELMORA_ROW(InternalError, "Failed to create ExportPublicKey request. Error: {}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace export_public_key_request

}  // namespace

// The span points to an array with static storage, so it stays valid after the call and needs no
// owner.
std::span<const Row> MldsaVerifyInitRequestError::table() noexcept { return mldsa_verify_init_op::kRows; }
std::span<const Row> RsaOaepDecryptRequestError::table() noexcept { return oaep_decrypt_request::kRows; }
std::span<const Row> GetAllAttributesRequestError::table() noexcept { return all_attributes_request::kRows; }
std::span<const Row> ExportPublicKeyRequestError::table() noexcept { return export_public_key_request::kRows; }

}  // namespace velmora::codec
