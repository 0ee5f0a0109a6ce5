/*
 * Supplies the message table of InsertMaskedKeyError from a constant array with static storage,
 * which keeps the returned span valid for the whole run.
 */
#include "provider/masked_object_errors.hpp"

namespace velmora::provider {

using core::Row;
using core::rows_complete;

namespace {
namespace insert_masked_key {
using Kind = InsertMaskedKeyErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_ROW(FailedOnConnections, "Inserting the masked object failed on {} of {} HSM connections", No, No),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Session),
};
// Session is last in the header's list; a kind added after it must be named here instead.
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace insert_masked_key
}  // namespace

std::span<const Row> InsertMaskedKeyError::table() noexcept { return insert_masked_key::kRows; }

}  // namespace velmora::provider
