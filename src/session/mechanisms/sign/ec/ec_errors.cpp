/*
 * Supplies the row tables behind the four ECDSA error classes, each checked at compile time
 * against the last kind of its enumeration. The table() functions hand out these arrays, and the
 * two set-up errors share one.
 */
#include "session/mechanisms/sign/ec/ec_errors.hpp"

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using core::Row;
using core::rows_complete;

namespace {

namespace ecdsa_sign_op {
using Kind = EcdsaSignErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Data),      VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),       VELMORA_SHARED_ROW(Mechanism), VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
};
// Session is the last kind listed for signing; a kind appended after it needs a row above and must
// replace Session here.
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace ecdsa_sign_op

namespace ecdsa_verify_op {
using Kind = EcdsaVerifyErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Data),      VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),       VELMORA_SHARED_ROW(Mechanism), VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),        VELMORA_SHARED_ROW(Signature),
};
// Verification has one kind more than signing, so the check runs to Signature.
static_assert(rows_complete<Kind::Signature>(kRows));
}  // namespace ecdsa_verify_op

// The EC key check's layout, shared by the sign and verify set-ups.
namespace ecdsa_setup {
using Kind = EcdsaSignSetupErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Device),   VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Mechanism),      VELMORA_SHARED_ROW(Provider), VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
// The shared table fits both enumerations only while their kinds agree in number and order.
// Session, sixth in both lists, is the one compared, so change the two lists together.
static_assert(static_cast<int>(EcdsaVerifySetupErrorKind::Session) == static_cast<int>(Kind::Session));
}  // namespace ecdsa_setup

}  // namespace

std::span<const Row> EcdsaSignError::table() noexcept { return ecdsa_sign_op::kRows; }
std::span<const Row> EcdsaVerifyError::table() noexcept { return ecdsa_verify_op::kRows; }
std::span<const Row> EcdsaSignSetupError::table() noexcept { return ecdsa_setup::kRows; }
// The arrays have static storage, so the returned spans never dangle.
std::span<const Row> EcdsaVerifySetupError::table() noexcept { return ecdsa_setup::kRows; }

}  // namespace velmora::session
