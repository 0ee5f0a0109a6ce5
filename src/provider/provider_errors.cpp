/*
 * Defines the message tables of the key mitigation and operation tracker errors, which their
 * table() functions return as views of constant arrays. A {} in a text is filled from the error's
 * payload, so a text and the payload its kind takes must change together.
 */
#include "provider/provider_errors.hpp"

namespace velmora::provider {

using core::Row;
using core::rows_in_order;

namespace {

namespace key_mitigation {
using Kind = KeyMitigationErrorKind;
// MitigateFutureUnavailable takes no payload and has no placeholder; the other rows have one each.
constexpr Row kRows[] = {
    VELMORA_ROW(SessionHandleRetrieval, "Session handle retrieval failed. Reason: {}", Yes, No),
    VELMORA_ROW(ExtractMaskedObject, "Extract masked object failed. Reason: {}", Yes, No),
    VELMORA_ROW(InsertMaskedObject, "Insert masked object failed. Reason: {}", Yes, No),
    VELMORA_ROW(OperationTrackerUnavailable, "Operation tracker is unavailable. Reason: {}", Yes, No),
    VELMORA_ROW(MitigateFutureUnavailable, "UX001: Mitigation future is unavailable after mitigation is complete.", Yes, No),
    VELMORA_ROW(GetProviderConnection, "Unable to get underlying provider connection: {}", Yes, Yes),
};
static_assert(rows_in_order(kRows));
}  // namespace key_mitigation

namespace operation_tracker {
using Kind = OperationTrackerErrorKind;
// The two kinds about a key take its handle, GetProviderConnection a reason. Only the latter has
// Yes in both columns.
constexpr Row kRows[] = {
    VELMORA_ROW(GetProviderConnection, "Unable to get underlying provider connection: {}", Yes, Yes),
    VELMORA_ROW(KeyUnavailable, "Key with hsm-handle {} is not available on any HSMs.", No, No),
    VELMORA_ROW(MitigationInProgress, "Mitigation is in progress for key with handle {}.", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace operation_tracker

}  // namespace

std::span<const Row> KeyMitigationError::table() noexcept { return key_mitigation::kRows; }
std::span<const Row> OperationTrackerError::table() noexcept { return operation_tracker::kRows; }

}  // namespace velmora::provider
