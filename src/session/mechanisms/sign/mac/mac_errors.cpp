/*
 * Supplies the message table behind MacVerifyError, combining rows shared with other operation
 * errors and two texts of its own.
 */
#include "session/mechanisms/sign/mac/mac_errors.hpp"

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using core::Row;
using core::rows_complete;

namespace {

namespace mac_verify {
using Kind = MacVerifyErrorKind;
// The rows follow the order in which the header lists the kinds.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Data),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_ROW(OperationActive, "An operation is already active on this stream", No, No),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_ROW(SignatureDataLenRange, "Length of signature provided is invalid.", No, No),
};
// Stops the build if the table is incomplete up to the last kind, so a new kind needs its row too.
static_assert(rows_complete<Kind::SignatureDataLenRange>(kRows));
}  // namespace mac_verify

}  // namespace

std::span<const Row> MacVerifyError::table() noexcept { return mac_verify::kRows; }

}  // namespace velmora::session
