/*
 * Holds the message tables behind the ML-DSA sign and verify errors and hands them out through
 * each type's table(). The two differ in that signing has a member for quorum approval and
 * verification one for the signature.
 */
#include "session/mechanisms/sign/mldsa/mldsa_errors.hpp"

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using core::Row;
using core::rows_complete;

namespace {

namespace mldsa_sign_op {
using Kind = MldsaSignErrorKind;
// Rows keep the member order of the catalog declaration. QuorumApproval adds no text of its own
// and prints just its payload.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Data),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Mechanism),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_ROW(QuorumApproval, "{}", Payload, Payload),
    VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace mldsa_sign_op

namespace mldsa_verify_op {
using Kind = MldsaVerifyErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Data),      VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),       VELMORA_SHARED_ROW(Mechanism), VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),        VELMORA_SHARED_ROW(Signature),
};
static_assert(rows_complete<Kind::Signature>(kRows));
}  // namespace mldsa_verify_op

}  // namespace

// Defined after the tables, which are local to this file and reachable from outside only through
// these spans.
std::span<const Row> MldsaSignError::table() noexcept { return mldsa_sign_op::kRows; }
std::span<const Row> MldsaVerifyError::table() noexcept { return mldsa_verify_op::kRows; }

}  // namespace velmora::session
