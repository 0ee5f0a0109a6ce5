#include "codec/management_errors.hpp"

#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"

namespace velmora::codec {

using core::Answer;
using core::Row;
using core::rows_complete;

namespace {

namespace create_login_request {
using Kind = CreateLoginRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(NullInUsername, "Invalid Username: username contains null bytes", No, No),
    VELMORA_ROW(InvalidPasswordLength, "Invalid password length: {}", No, No),
    VELMORA_ROW(InvalidUsernameLength, "Invalid username length: {}. Maximum allowed length is: {}.", No, No),
    VELMORA_ROW(InternalError, "Failed to create Login request. Error: {}", Payload, Payload),
};
static_assert(rows_complete<Kind::InternalError>(kRows));
}  // namespace create_login_request

namespace create_register_quorum_key_request {
using Kind = CreateRegisterQuorumKeyRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(InternalError, "Failed to create register M of N key request. Error: {}", Payload, Payload),
    VELMORA_ROW(InvalidTokenLength, "Invalid token length: {}. Maximum allowed length is: {}.", No, No),
    VELMORA_ROW(InvalidModulusLength, "Invalid public key modulus length: {} bytes. Required length: {} bytes.", No,
                No),
    VELMORA_ROW(InvalidExponentLength, "Invalid public key exponent length: {}. Maximum allowed length is: {}.", No,
                No),
};
static_assert(rows_complete<Kind::InvalidExponentLength>(kRows));
}  // namespace create_register_quorum_key_request

namespace extract_masked_user_response {
using Kind = ExtractMaskedUserResponseErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(HsmResponseProcessingFailed, "Failed to create HsmResponse structure.", No, No),
    VELMORA_ROW(InvalidObjectLen, "Length of the object is invalid", No, No),
    VELMORA_ROW(FirmwareError, "HSM returned error. Error: {}", Payload, Payload),
    VELMORA_ROW(HsmOperationFailed, "HSM returned error. Error: {}", Payload, Payload),
};
static_assert(rows_complete<Kind::HsmOperationFailed>(kRows));
}  // namespace extract_masked_user_response

namespace create_delete_tokens_request {
using Kind = CreateDeleteTokensRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(InternalError, "Failed to create delete tokens request. Error: {}", Payload, Payload),
    VELMORA_ROW(BadTokenDataSize, "Token size invalid: {} bytes. Expected a multiple of {} bytes", No, No),
};
static_assert(rows_complete<Kind::BadTokenDataSize>(kRows));
}  // namespace create_delete_tokens_request

namespace set_policy_request {
using Kind = SetPolicyRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidPolicyError, "Provided policy is not defined", No, No),
    VELMORA_ROW(Internal, "SetPolicy request creation failed with internal error: {}", Payload, Payload),
};
static_assert(rows_complete<Kind::Internal>(kRows));
}  // namespace set_policy_request


}  // namespace

std::span<const Row> CreateLoginRequestError::table() noexcept { return create_login_request::kRows; }
std::span<const Row> CreateRegisterQuorumKeyRequestError::table() noexcept {
    return create_register_quorum_key_request::kRows;
}
std::span<const Row> ExtractMaskedUserResponseError::table() noexcept { return extract_masked_user_response::kRows; }
std::span<const Row> CreateDeleteTokensRequestError::table() noexcept { return create_delete_tokens_request::kRows; }
std::span<const Row> SetPolicyRequestError::table() noexcept { return set_policy_request::kRows; }

}  // namespace velmora::codec
