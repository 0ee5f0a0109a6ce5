/*
 * Supplies the message table of the persistent-key repair error, checked for order at compile
 * time.
 */
#include "session/core/key_mitigation_errors.hpp"

#include "platform/log.hpp"

namespace velmora::session {

using core::rows_in_order;

namespace {

namespace mitigation {
using Kind = PersistentKeyMitigationErrorKind;
// The first three rows print their fields in reverse: about_key stores the cause as {0} and the
// handle as {1}. Handle 7 under ProcessResponse reads "Mitigation failed for persistent key with
// handle 7. Reason: " and then the cause.
constexpr Row kRows[] = {
    VELMORA_ROW(RequestCreation, "Failed to create mitigation request for persistent key with handle: {1}. Reason: {0}",
                Payload, Payload),
    VELMORA_ROW(Internal, "Persistent key (hsm_handle: {1}) mitigation failed. {0}", Payload, Payload),
    VELMORA_ROW(ProcessResponse, "Mitigation failed for persistent key with handle {1}. Reason: {0}", Payload, Payload),
    VELMORA_ROW(NodeIdNotFound, "Node ID {} of hsm connection not found in persistent key's list.", Yes, No),
    VELMORA_ROW(HsmConnectionNodeIdUnavailable, "Node ID is not available from Hsm connection.", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace mitigation

}  // namespace

std::span<const Row> PersistentKeyMitigationError::table() noexcept { return mitigation::kRows; }

}  // namespace velmora::session
