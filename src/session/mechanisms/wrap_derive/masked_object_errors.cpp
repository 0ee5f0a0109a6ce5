/*
 * Holds the message tables behind the two masked-object errors, one row per error kind, which each
 * class hands out through table(). The rows are constexpr data with static storage, so the
 * returned spans stay valid for the whole program.
 */
#include "session/mechanisms/wrap_derive/masked_object_errors.hpp"

namespace velmora::session {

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
// Names the last kind of the header's list; a kind appended after Session must take its place here
// as well as gain a row.
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace insert_masked_key

namespace extract_masked_object {
using Kind = ExtractMaskedObjectErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_ROW(KeyNotPersistent, "Only a persistent key has a masked object", No, No),
    VELMORA_ROW(KeyVerificationUnavailable, "The key could not be checked across the cluster", No, No),
    VELMORA_ROW(InvalidMaskedObjectLength, "Length of the masked object returned is invalid", Yes, No),
    VELMORA_ROW(ConnectionFailure, "HSM connection failure: {}", Payload, Payload),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(InternalError),
};
static_assert(rows_complete<Kind::InternalError>(kRows));
}  // namespace extract_masked_object
}  // namespace

std::span<const Row> InsertMaskedKeyError::table() noexcept { return insert_masked_key::kRows; }
std::span<const Row> ExtractMaskedObjectError::table() noexcept { return extract_masked_object::kRows; }

}  // namespace velmora::session
