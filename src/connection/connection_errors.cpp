#include "connection/connection_errors.hpp"

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"

namespace velmora::connection {

using core::Row;
using core::rows_complete;
using core::rows_in_order;

namespace {

// A key or IV the encryption refuses, or a failed encryption, is a fault of the
// connection's key material: it counts, but retrying cannot help.
namespace encrypt_password_error {
using Kind = EncryptPasswordErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidKeyIv, "IV or Key used for encrypting password is invalid", Yes, No),
    VELMORA_ROW(Encryption, "BlockModeError while encrypting password", Yes, No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(InternalError),
};
static_assert(rows_complete<Kind::InternalError>(kRows));
}  // namespace encrypt_password_error

}  // namespace

std::span<const Row> EncryptPasswordError::table() noexcept { return encrypt_password_error::kRows; }

namespace {

namespace keep_alive_response_error {
using Kind = KeepAliveResponseErrorKind;
constexpr Row kRows[] = {VELMORA_ROW(InvalidResponseError, "Invalid {} in Keep Alive response header", No, No)};
static_assert(rows_in_order(kRows));
}  // namespace keep_alive_response_error

}  // namespace

std::span<const Row> KeepAliveResponseError::table() noexcept { return keep_alive_response_error::kRows; }

namespace {

namespace masked_object {
using Kind = MaskedObjectErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Device),
    VELMORA_ROW(InvalidLength, "Length of the masked object returned is invalid", Yes, No),
    VELMORA_SHARED_ROW(Internal),
};
static_assert(rows_in_order(kRows));
}  // namespace masked_object

}  // namespace

std::span<const Row> MaskedObjectError::table() noexcept { return masked_object::kRows; }

}  // namespace velmora::connection
