/*
 * Holds the message table behind DigestError, one row per kind, which table() exposes as a span
 * over static storage.
 */
#include "session/core/digest_errors.hpp"

#include "core/error_catalog.hpp"

namespace velmora::session {

using core::Row;
using core::rows_complete;

namespace {

namespace digest_op {
using Kind = DigestErrorKind;
// Each '{}' needs one payload field: digest_final passes a single text for GenericError's one
// placeholder.
constexpr Row kRows[] = {
    VELMORA_ROW(GenericError, "Generic Digest Failure: '{}'", No, No),
    VELMORA_ROW(InvalidMechanismError, "The specified mechanism is not a valid Digest mechanism", No, No),
    VELMORA_ROW(InvalidSessionError, "Digest Failure: Invalid Session", No, No),
    VELMORA_ROW(ProviderError, "Provider-Specific Digest Failure: '{}'", No, No),
    VELMORA_ROW(UnsupportedMechanismError, "Unsupported Digest Mechanism: '{}'", No, No),
    VELMORA_ROW(UserNotLoggedIn,
                "The desired action cannot be performed because the appropriate user (or an appropriate user) is not "
                "logged in.",
                No, No),
};
// The argument is the last kind in the header's list; a kind appended there must replace it here.
static_assert(rows_complete<Kind::UserNotLoggedIn>(kRows));
}  // namespace digest_op

}  // namespace

std::span<const Row> DigestError::table() noexcept { return digest_op::kRows; }

}  // namespace velmora::session
