/*
 * Provides the texts for a failed search for an HSM connection, as a constant array that table()
 * exposes as a span. None of the texts has a placeholder, so these errors print without a payload.
 */
#include "provider/session_errors.hpp"

#include <fmt/format.h>

#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "utils/format.hpp"

namespace velmora::provider {

using core::Row;
using core::rows_complete;

namespace {

namespace get_hsm_connection {
using Kind = GetHsmConnectionErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(ProviderDisconnected, "Underlying connection to provider was lost", Yes, No),
    VELMORA_ROW(HsmDisconnected, "Underlying connection to HSM was lost", Yes, No),
    VELMORA_ROW(NoMatchingHsmFound, "No HSM matching the specified criteria was found", Yes, No),
};
// NoMatchingHsmFound is the last kind in the header's list; a kind added behind it has to be named
// here.
static_assert(rows_complete<Kind::NoMatchingHsmFound>(kRows));
}  // namespace get_hsm_connection

}  // namespace

std::span<const Row> GetHsmConnectionError::table() noexcept { return get_hsm_connection::kRows; }

}  // namespace velmora::provider
